#include "download/download_name.h"

namespace vantel::download {

namespace {

// A Linux file name holds at most 255 bytes.
constexpr std::size_t NAME_LIMIT = 255;
// An extension up to this long (its dot included) survives the cut of a long name.
constexpr std::size_t EXTENSION_LIMIT = 32;

// The first `n` bytes of `s`, or a few fewer so that no UTF-8 character is split.
std::string cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  // s[end] is the first byte left out: while it continues a character that
  // began before it, leave that character out as well (it is at most 4 bytes long).
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back) --end;
  if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0xC0) end = n;  // no lead byte there: not UTF-8 anyway
  return s.substr(0, end);
}

// The name with " (n)" before its first dot, the part before the dot (and if
// need be the part after it) shortened so that the whole still fits.
std::string numbered(const std::string& name, unsigned n) {
  const auto dot = name.find('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : name.substr(dot);
  const std::string mark = " (" + std::to_string(n) + ")";
  if (stem.size() + mark.size() + rest.size() > NAME_LIMIT) {
    const std::size_t room = NAME_LIMIT - mark.size();
    if (rest.size() <= room) {
      stem = cut(stem, room - rest.size());
    } else {
      stem.clear();
      rest = cut(rest, room);
    }
  }
  return stem + mark + rest;
}

}  // namespace

std::string safe_file_name(const std::string& suggested) {
  std::string name = suggested;
  const auto slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  if (name.size() > NAME_LIMIT) {
    const auto dot = name.find_last_of('.');
    const bool keep_extension = dot != std::string::npos && dot > 0 && name.size() - dot <= EXTENSION_LIMIT;
    name = keep_extension ? cut(name.substr(0, dot), NAME_LIMIT - (name.size() - dot)) + name.substr(dot)
                          : cut(name, NAME_LIMIT);
  }
  return name;
}

std::string free_download_path(const std::string& folder, const std::string& suggested,
                               const std::function<bool(const std::string&)>& exists) {
  const std::string name = safe_file_name(suggested);
  std::string path = folder + "/" + name;
  if (!exists(path)) return path;
  for (unsigned n = 1;; ++n) {
    path = folder + "/" + numbered(name, n);
    if (!exists(path)) return path;
  }
}

}  // namespace vantel::download
