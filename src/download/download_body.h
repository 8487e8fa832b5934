#pragma once
// Whether a finished download holds the whole body: what the server announced
// (Content-Length) against what arrived, counted as the server sent it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantel::download {

// How a download's completeness can be told.
enum class LengthCheck {
  // No length announced: the body ends when the connection does, and nothing says
  // whether that came early.
  None,
  // No content coding: the bytes written are the bytes sent, so their count is compared.
  WrittenCount,
  // A content coding other than identity: WebKit writes what its network library
  // decoded (gzip, deflate, br; which ones depends on that library), and reports neither
  // the bytes as sent nor a body cut short. Only a transfer that counts the bytes as
  // sent can tell, so the shell makes that transfer itself.
  OwnTransfer,
};

// `announced` is the Content-Length (nullopt when there is none); `content_encoding`
// the Content-Encoding header as it came (a list; empty when there is none).
LengthCheck length_check(std::optional<std::uint64_t> announced, std::string_view content_encoding);

// True when fewer bytes (as sent) arrived than were announced.
bool cut_short(std::optional<std::uint64_t> announced, std::uint64_t arrived);

}  // namespace vantel::download
