// json_string on any bytes: a quoted literal with no raw control character.
// For UTF-8 text it is exactly what nlohmann writes for the same string, and
// nlohmann's reader and the shared JSON tree both read the text back from it.
// Bytes that are not UTF-8 pass through unchanged, so no JSON reader takes the
// literal.
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_text.h"
#include "common/json_tree.h"
#include "common/text.h"
#include "fuzz_check.h"

using namespace vantel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const std::string literal = json_string(text);

  FUZZ_CHECK(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
  for (const char c : literal) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);

  const auto read = nlohmann::json::parse(literal, nullptr, false);
  const auto tree = json::parse(literal);
  if (!is_valid_utf8(text)) {
    FUZZ_CHECK(read.is_discarded());
    FUZZ_CHECK(!tree.ok());
    return 0;
  }
  FUZZ_CHECK(literal == nlohmann::json(std::string(text)).dump());
  FUZZ_CHECK(read.is_string() && read.get<std::string>() == text);
  FUZZ_CHECK(tree.ok() && tree->is_string() && tree->s == text);
  // Inside a document, as the shell sends it.
  const auto wrapped = nlohmann::json::parse("{\"v\":[" + literal + "]}", nullptr, false);
  FUZZ_CHECK(!wrapped.is_discarded() && wrapped["v"][0] == text);
  return 0;
}
