#pragma once
// The update offer and the main thread's rules for it. The stored offer lives in
// the event loop's state; these functions are what the loop calls.
#include <optional>
#include <string>

namespace vantel::update {

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;  // lower case
  bool install = false;
  std::string state;  // "available", "installing" or "failed"
  bool operator==(const UpdateOffer&) const = default;
};

// {"version":…,"install":…,"state":…}, compact; url and sha256 never leave the native side.
std::string offer_json(const UpdateOffer& offer);

// The stored offer as the page sees it: its JSON object, or null.
std::string stored_offer_json(const std::optional<UpdateOffer>& stored);

// A new offer arrived (ShellEvent::Update). Returns true when it was stored and the
// page must hear "vantel:update"; false when it was dropped (an "available" offer
// while an install runs).
bool accept_offer(std::optional<UpdateOffer>& stored, UpdateOffer offer);

// The page's `update` message.
enum class UpdateAction { Nothing, OpenDownloadPage, StartInstall };
// Marks the stored offer "installing" when the answer is StartInstall.
UpdateAction on_update_message(std::optional<UpdateOffer>& stored);

}  // namespace vantel::update
