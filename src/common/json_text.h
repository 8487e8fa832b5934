#pragma once
#include <string>
#include <string_view>

namespace vantel {

// The text as a JSON string literal: quote and backslash escaped, the five short
// control escapes, \u00xx for the other control characters, everything else
// (including '/' and non-ASCII) written unchanged.
std::string json_string(std::string_view text);

// The same literal, written at the end of `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vantel
