/*
 * Renders the stored offer as JSON and decides how it may change. The caller owns the optional,
 * which accept_offer and on_update_message alter in place; its state text is what keeps a second
 * install from starting while one runs.
 */
#include "update/offer.h"

#include "common/json_text.h"

namespace vantel::update {

std::string offer_json(const UpdateOffer& offer) {
  std::string out = "{\"version\":";
  out += json_string(offer.version);
  out += ",\"install\":";
  out += offer.install ? "true" : "false";
  out += ",\"state\":";
  out += json_string(offer.state);
  out += "}";
  return out;
}

std::string stored_offer_json(const std::optional<UpdateOffer>& stored) {
  return stored ? offer_json(*stored) : std::string("null");
}

bool accept_offer(std::optional<UpdateOffer>& stored, UpdateOffer offer) {
  // A "failed" offer still gets through, which ends the "installing" state and lets a later
  // message start the install again.
  if (stored && stored->state == "installing" && offer.state == "available") return false;
  stored = std::move(offer);
  return true;
}

UpdateAction on_update_message(std::optional<UpdateOffer>& stored) {
  if (!stored) return UpdateAction::Nothing;
  if (!stored->install) return UpdateAction::OpenDownloadPage;
  if (stored->state == "installing") return UpdateAction::Nothing;
  stored->state = "installing";
  return UpdateAction::StartInstall;
}

}  // namespace vantel::update
