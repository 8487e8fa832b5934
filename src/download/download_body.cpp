/*
 * Picks the way to tell whether a body arrived whole, then compares the counts. The choice rests
 * first on whether a length was announced and then on the codings listed.
 */
#include "download/download_body.h"

#include "common/text.h"

namespace vantel::download {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// True when every item of the list is "identity" (or empty), so nothing was coded.
bool uncoded(std::string_view codings) {
  // Each round takes one item off the front, and the first real coding ends the search: "identity,
  // gzip" fails at its second item, while an empty header never enters the loop.
  while (!codings.empty()) {
    const auto comma = codings.find(',');
    std::string_view item = codings.substr(0, comma);
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
    if (!item.empty() && !equals_ascii_ignoring_case(item, "identity")) return false;
  }
  return true;
}

}  // namespace

LengthCheck length_check(std::optional<std::uint64_t> announced, std::string_view content_encoding) {
  if (!announced) return LengthCheck::None;
  return uncoded(content_encoding) ? LengthCheck::WrittenCount : LengthCheck::OwnTransfer;
}

bool cut_short(std::optional<std::uint64_t> announced, std::uint64_t arrived) {
  return announced && arrived < *announced;
}

}  // namespace vantel::download
