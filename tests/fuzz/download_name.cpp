// Download names: WebKit suggests a name (a C string, so the input is cut at
// its first NUL), and the shell picks the path in the downloads folder.
// safe_file_name keeps one path component: not empty, not "." or "..", no "/",
// valid UTF-8 whenever the suggestion was; a suggestion whose last part already
// is such a name is kept as it is. free_download_path asks only for paths of
// that shape in the folder, each name at most 255 bytes (what a Linux file name
// can hold), and returns the first one that is not taken.
#include <string>
#include <vector>

#include "common/text.h"
#include "download/download_name.h"
#include "fuzz_check.h"

using namespace vantel::download;

namespace {

constexpr std::size_t NAME_MAX_BYTES = 255;

bool one_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz_text(data, size);
  text = text.substr(0, text.find('\0'));
  const std::string suggested(text);
  const bool utf8 = vantel::is_valid_utf8(suggested);

  const std::string name = safe_file_name(suggested);
  FUZZ_CHECK(one_component(name));
  if (utf8) FUZZ_CHECK(vantel::is_valid_utf8(name));
  const std::string last = suggested.substr(suggested.find_last_of('/') + 1);  // npos + 1 is 0
  if (one_component(last)) FUZZ_CHECK(name == last);

  // The first few paths asked for are taken; how many depends on the input.
  const std::string folder = "/home/u/Downloads";
  std::size_t taken = 0;
  for (const char c : suggested) taken += static_cast<unsigned char>(c);
  taken %= 6;
  std::vector<std::string> asked;
  const std::string path = free_download_path(folder, suggested, [&](const std::string& p) {
    asked.push_back(p);
    return asked.size() <= taken;
  });
  FUZZ_CHECK(asked.size() == taken + 1 && asked.back() == path);
  for (const std::string& p : asked) {
    FUZZ_CHECK(p.starts_with(folder + "/"));
    const std::string component = p.substr(folder.size() + 1);
    FUZZ_CHECK(one_component(component) && component.size() <= NAME_MAX_BYTES);
    if (utf8) FUZZ_CHECK(vantel::is_valid_utf8(component));
  }
  if (name.size() <= NAME_MAX_BYTES) FUZZ_CHECK(asked.front() == folder + "/" + name);
  return 0;
}
