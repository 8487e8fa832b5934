/*
 * Turns the name a download suggests into a path that nothing occupies yet. free_download_path
 * strips the suggestion to one path component, then asks the caller's `exists` about candidates in
 * turn: the plain name first, then numbered ones. fitted_name builds each candidate from the same
 * stripped name, so numbers replace one another instead of piling up.
 */
#include "download/download_name.h"

#include <sys/stat.h>

#include "common/text.h"

namespace vantel::download {

namespace {

// The longest start of `s` of at most `budget` bytes that ends between two sequences.
std::string_view utf8_head(std::string_view s, std::size_t budget) {
  std::size_t end = 0;
  while (end < s.size()) {
    std::size_t length = utf8_sequence_length(s.substr(end));
    // Without this, `end` would stay put on such a byte and the loop would not finish.
    if (length == 0) length = 1;  // a stray byte stands alone
    if (end + length > budget) break;
    end += length;
  }
  return s.substr(0, end);
}

}  // namespace

std::string safe_file_name(const std::string& suggested) {
  std::string name = suggested;
  const auto slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // A suggestion that ends in '/' has nothing left after the cut and gets the fallback too.
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

std::string fitted_name(std::string_view name, std::string_view mark, std::size_t max_bytes) {
  const auto dot = name.find('.');
  std::string_view stem = name.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string_view middle;
  std::string_view ending = rest;
  if (rest.size() > LONGEST_KEPT_ENDING) {
    // `rest` begins with a dot, so rfind finds one. If it is the only dot, `last` is 0 and the
    // ending is all of `rest`, still too long, so the block below moves it to `middle`, where it
    // may be cut.
    const auto last = rest.rfind('.');
    ending = rest.substr(last);
    middle = rest.substr(0, last);
    if (ending.size() > LONGEST_KEPT_ENDING) {
      ending = {};
      middle = rest;
    }
  }
  const std::size_t fixed = mark.size() + ending.size();
  // With "abcdef.txt", mark " (1)" and max_bytes 12, `fixed` is 8 and the budget 4, giving "abcd
  // (1).txt". The comparison keeps the unsigned subtraction from wrapping around.
  const std::size_t budget = max_bytes > fixed ? max_bytes - fixed : 0;
  if (stem.size() + middle.size() > budget) {
    if (stem.size() <= budget) {
      middle = utf8_head(middle, budget - stem.size());
    } else {
      middle = {};
      stem = utf8_head(stem, budget);
    }
  }
  std::string out;
  out.reserve(stem.size() + fixed + middle.size());
  out.append(stem).append(mark).append(middle).append(ending);
  return out;
}

bool entry_exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string free_download_path(const std::string& folder, const std::string& suggested,
                               const std::function<bool(const std::string&)>& exists, std::string_view partial_ending,
                               std::size_t max_name_bytes) {
  const std::string name = safe_file_name(suggested);
  // The final name gives up the partial ending's room as well, so both names fit: 255 with a
  // 5-byte ending leaves 250.
  const std::size_t limit = max_name_bytes - partial_ending.size();
  const auto taken = [&](const std::string& path) {
    return exists(path) || (!partial_ending.empty() && exists(path + std::string(partial_ending)));
  };
  std::string path = folder + "/" + fitted_name(name, "", limit);
  if (!taken(path)) return path;
  for (unsigned n = 1;; ++n) {
    path = folder + "/" + fitted_name(name, " (" + std::to_string(n) + ")", limit);
    if (!taken(path)) return path;
  }
}

}  // namespace vantel::download
