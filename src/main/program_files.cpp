/*
 * Reads the process's own path from the kernel, and separately works out library candidates from a
 * given program path by text alone, without checking that they exist.
 */
#include "main/program_files.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace vantel {

std::string running_program_file() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  // readlink cuts a long path silently and adds no NUL, so a full buffer (n == 4096) counts as
  // failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) return {};
  return std::string(exe, static_cast<std::size_t>(n));
}

std::vector<std::string> net_library_places(std::string_view program, std::string_view from_program,
                                            std::string_view file) {
  namespace fs = std::filesystem;
  const fs::path self(program);
  if (!self.is_absolute() || !self.has_filename() || file.empty()) return {};
  const fs::path folder = self.parent_path();
  std::vector<std::string> places{(folder / file).lexically_normal().string()};
  if (!from_program.empty()) {
    const fs::path installed = (fs::path(from_program).is_absolute() ? fs::path(from_program) : folder / from_program);
    std::string place = (installed / file).lexically_normal().string();
    // A `from_program` of "." normalizes to the program's own folder; that place is then listed
    // once.
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(std::move(place));
  }
  return places;
}

}  // namespace vantel
