// The shared text helpers on any bytes.
// - is_valid_utf8 agrees with nlohmann's JSON reader, which refuses a string
//   that is not UTF-8, and with walking the bytes by utf8_sequence_length;
//   no sequence it measures is valid when cut short.
// - parse_unsigned agrees with std::from_chars on the text after one "+".
// - strip_trailing_slashes removes exactly the trailing run of "/".
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_text.h"
#include "common/text.h"
#include "fuzz_check.h"

using namespace vantel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz_text(data, size);

  const bool valid = is_valid_utf8(bytes);
  const auto read = nlohmann::json::parse(json_string(bytes), nullptr, false);
  FUZZ_CHECK(read.is_discarded() == !valid);
  if (valid) FUZZ_CHECK(read.is_string() && read.get<std::string>() == bytes);

  bool walked = true;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t n = utf8_sequence_length(rest);
    if (n == 0) {
      walked = false;
      break;
    }
    FUZZ_CHECK(n <= 4 && n <= rest.size());
    FUZZ_CHECK(n == 1 || static_cast<unsigned char>(rest[0]) >= 0xC2);  // a multi-byte sequence starts with a lead byte
    FUZZ_CHECK(is_valid_utf8(rest.substr(0, n)));
    for (std::size_t k = 1; k < n; ++k) FUZZ_CHECK(!is_valid_utf8(rest.substr(0, k)));
    rest.remove_prefix(n);
  }
  FUZZ_CHECK(walked == valid);

  std::string_view digits = bytes;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  const auto parsed = parse_unsigned(bytes);
  FUZZ_CHECK(parsed.has_value() == whole);
  if (parsed) FUZZ_CHECK(*parsed == value);

  const std::string stripped = strip_trailing_slashes(std::string(bytes));
  FUZZ_CHECK(stripped.empty() || stripped.back() != '/');
  FUZZ_CHECK(bytes.starts_with(stripped));
  FUZZ_CHECK(bytes.substr(stripped.size()).find_first_not_of('/') == std::string_view::npos);
  return 0;
}
