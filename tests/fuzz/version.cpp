// Version texts: the manifest's version against the running one. The input
// holds up to three versions, one a line. Each piece is read as its decimal
// digits say (an optional "+", a value that fits 64 bits, otherwise 0), and
// is_newer orders versions as their piece lists compare: never both ways,
// never a version after itself, transitive, and unmoved by writing a version
// out again from its pieces.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "update/manifest.h"

using vantel::update::is_newer;
using vantel::update::version_parts;

namespace {

// What a piece is worth: its digits, compared as text with the largest value
// 64 bits hold.
std::uint64_t piece_value(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  piece.remove_prefix(std::min(piece.find_first_not_of('0'), piece.size()));
  constexpr std::string_view LARGEST = "18446744073709551615";
  if (piece.size() > LARGEST.size() || (piece.size() == LARGEST.size() && piece > LARGEST)) return 0;
  std::uint64_t value = 0;
  for (const char c : piece) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

void check_parts(std::string_view version) {
  const std::vector<std::uint64_t> parts = version_parts(version);
  FUZZ_CHECK(parts.size() == static_cast<std::size_t>(std::count(version.begin(), version.end(), '.')) + 1);
  std::size_t i = 0;
  for (;;) {
    const std::size_t dot = version.find('.');
    FUZZ_CHECK(parts[i++] == piece_value(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
}

std::string written_out(const std::vector<std::uint64_t>& parts) {
  std::string out;
  for (const std::uint64_t p : parts) out += (out.empty() ? "" : ".") + std::to_string(p);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz_text(data, size);
  std::vector<std::string_view> versions;
  while (versions.size() < 3) {
    const std::size_t lf = text.find('\n');
    versions.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  while (versions.size() < 3) versions.push_back(versions.back());

  for (const std::string_view v : versions) {
    check_parts(v);
    FUZZ_CHECK(!is_newer(v, v));
    const std::string again = written_out(version_parts(v));
    FUZZ_CHECK(version_parts(again) == version_parts(v));
    FUZZ_CHECK(!is_newer(again, v) && !is_newer(v, again));
  }
  bool newer[3][3];
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t b = 0; b < 3; ++b) {
      newer[a][b] = is_newer(versions[a], versions[b]);
      const auto pa = version_parts(versions[a]), pb = version_parts(versions[b]);
      FUZZ_CHECK(newer[a][b] == std::lexicographical_compare(pb.begin(), pb.end(), pa.begin(), pa.end()));
    }
  }
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t b = 0; b < 3; ++b) {
      FUZZ_CHECK(!(newer[a][b] && newer[b][a]));
      // Neither is newer only when both read the same.
      FUZZ_CHECK(newer[a][b] || newer[b][a] || version_parts(versions[a]) == version_parts(versions[b]));
      for (std::size_t c = 0; c < 3; ++c)
        if (newer[a][b] && newer[b][c]) FUZZ_CHECK(newer[a][c]);
    }
  }
  return 0;
}
