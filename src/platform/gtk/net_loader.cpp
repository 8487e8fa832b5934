#include "platform/gtk/net_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "main/program_files.h"
#include "platform/gtk/net_build.h"

namespace vantel::gtk {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The kept descriptor is moved to at least this number, so that it never is the number
// the update check's child gets it under (3) and the child's copy loses close-on-exec.
constexpr int KEPT_FD_FLOOR = 10;

struct Kept {
  std::once_flag taken;
  int fd = -1;
  std::string path;     // the file as it was found
  std::string failure;  // why there is no descriptor
  std::once_flag loaded;
  const NetModule* module = nullptr;
};

Kept& kept() {
  static Kept k;
  return k;
}

// The file behind the descriptor as the kernel names it now: the path it was found at, with
// " (deleted)" once another file has taken that name.
std::string file_name(int fd, const std::string& fallback) {
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof name) return fallback.empty() ? link : fallback;
  return std::string(name, static_cast<std::size_t>(n));
}

void take_file(Kept& k) {
  const std::vector<std::string> places = net_library_places(running_program_file(), NET_MODULE_FROM_PROGRAM, NET_MODULE_FILE);
  if (places.empty()) {
    k.failure = std::string("cannot find ") + NET_MODULE_FILE + ": the program's own path is unknown";
    return;
  }
  std::string tried;
  for (const std::string& place : places) {
    const int fd = ::open(place.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      tried += (tried.empty() ? "" : ", ") + place + " (" + errno_text(errno) + ")";
      continue;
    }
    k.fd = fd >= KEPT_FD_FLOOR ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, KEPT_FD_FLOOR);
    if (k.fd != fd) ::close(fd);
    if (k.fd < 0) {
      k.failure = place + ": " + errno_text(errno);
      return;
    }
    k.path = place;
    return;
  }
  k.failure = "cannot open " + tried;
}

bool read_at(int fd, void* into, std::size_t size, off_t at) {
  return ::pread(fd, into, size, at) == static_cast<ssize_t>(size);
}

// A library cut short (an interrupted copy, a full disk) has the loader map pages past
// the file's end, and the first touch of one ends the process with SIGBUS: every segment
// the loader maps must lie inside the file. What is not a 64-bit ELF file is left to the
// loader, which refuses it with its own message. Empty when the file will do.
std::string cut_short(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  Elf64_Ehdr header{};
  if (!read_at(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t table = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > size || table > size - header.e_phoff)
    return "cut short (" + std::to_string(size) + " bytes, its program headers lie beyond)";
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!read_at(fd, &segment, sizeof segment, static_cast<off_t>(header.e_phoff + i * sizeof segment)))
      return "cannot be read";
    if (segment.p_type == PT_LOAD && (segment.p_offset > size || segment.p_filesz > size - segment.p_offset))
      return "cut short (" + std::to_string(size) + " bytes, its segments reach to " +
             std::to_string(segment.p_offset + segment.p_filesz) + ")";
  }
  return {};
}

const NetModule* load(Kept& k) {
  if (k.fd < 0) return nullptr;
  // Through the descriptor: the file this process found at its start, whatever is at its
  // path now.
  const std::string through = "/proc/self/fd/" + std::to_string(k.fd);
  const std::string name = file_name(k.fd, k.path);
  if (const std::string why = cut_short(k.fd); !why.empty()) {
    k.failure = name + ": " + why;
    return nullptr;
  }
  void* handle = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* said = ::dlerror();
    std::string e = said ? said : "";
    // The loader's message starts with the path it was given; name the file instead.
    if (e.starts_with(through + ": ")) e.erase(0, through.size() + 2);
    k.failure = name + ": " + (e.empty() ? "cannot be loaded" : e);
    return nullptr;
  }
  auto entry = reinterpret_cast<NetModuleEntry>(::dlsym(handle, NET_MODULE_ENTRY));
  const NetModule* module = entry ? entry() : nullptr;
  if (module == nullptr || module->build == nullptr) {
    k.failure = name + ": not the shell's relay and updater library (no " + NET_MODULE_ENTRY + ")";
  } else if (std::strcmp(module->build, NET_BUILD) != 0) {
    k.failure = name + ": made by another build of the shell (" + module->build + "; this one is " + NET_BUILD + ")";
  } else {
    return module;  // stays loaded for the process's life
  }
  ::dlclose(handle);
  return nullptr;
}

}  // namespace

void keep_net_module_file() {
  Kept& k = kept();
  std::call_once(k.taken, [&k] { take_file(k); });
}

void adopt_net_module_fd(int fd) {
  Kept& k = kept();
  std::call_once(k.taken, [&k, fd] {
    if (::fcntl(fd, F_GETFD) < 0) {
      k.failure = "descriptor " + std::to_string(fd) + " of the relay and updater library: " + errno_text(errno);
      return;
    }
    k.fd = fd;
  });
}

int net_module_fd() {
  keep_net_module_file();
  return kept().fd;
}

const NetModule* net_module() {
  keep_net_module_file();
  Kept& k = kept();
  std::call_once(k.loaded, [&k] { k.module = load(k); });
  return k.module;
}

std::string net_module_failure() {
  net_module();
  return kept().failure;
}

}  // namespace vantel::gtk
