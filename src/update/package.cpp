/*
 * Turns the end of a PackageKit transaction into decisions and one-line reasons, and picks the
 * sources package version that goes along with an update. offline and signature_refused judge an
 * end by its error code and by its text; transaction_reason and refresh_stop_reason both build on
 * them, so a refresh that stops the install also gets a matching reason. No state is kept between
 * calls.
 */
#include "update/package.h"

#include "update/apt_index.h"
#include "update/manifest.h"

namespace vantel::update {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool offline(const TransactionEnd& end) {
  return end.error == PK_ERROR_NO_NETWORK || end.details.find("whilst offline") != std::string::npos;
}

}  // namespace

std::string details_line(std::string_view details) {
  constexpr std::size_t LIMIT = 400;
  std::string out;
  for (char c : details) {
    if (is_space(c)) {
      // A run of white space adds its one space at its first character; while out is still empty
      // it adds none, so leading white space disappears.
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() <= LIMIT) return out;
  // out is longer than LIMIT here, so out[cut] exists. With a two-byte character at bytes 399 and
  // 400, out[400] is its second byte, cut steps back to 399 and the character is dropped whole.
  std::size_t cut = LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  out.resize(cut);
  return out + "…";
}

bool signature_refused(const TransactionEnd& end) {
  switch (end.error) {
    case PK_ERROR_GPG_FAILURE:
    case PK_ERROR_BAD_GPG_SIGNATURE:
    case PK_ERROR_MISSING_GPG_SIGNATURE:
    case PK_ERROR_CANNOT_INSTALL_REPO_UNSIGNED:
    case PK_ERROR_CANNOT_UPDATE_REPO_UNSIGNED:
      return true;
    default:
      break;
  }
  if (end.exit == PK_EXIT_NEED_UNTRUSTED) return true;
  // apt's refresh reports a refused Release signature as a failure to fetch the sources.
  const std::string_view d = end.details;
  return d.find("GPG error") != std::string_view::npos || d.find("NO_PUBKEY") != std::string_view::npos ||
         d.find("signature") != std::string_view::npos;
}

std::string transaction_reason(const TransactionEnd& end) {
  // The order decides which reason wins when several hold: a specific cause comes before the
  // vanished service, and the bare numbers are left for an end without any text.
  if (end.error == PK_ERROR_NOT_AUTHORIZED) return "the user declined";
  if (offline(end)) return "the computer is offline";
  if (signature_refused(end)) return "the repository's signature is refused: " + details_line(end.details);
  if (end.vanished) return "the transaction failed: PackageKit left the system bus";
  if (!end.details.empty()) return "the transaction failed: " + details_line(end.details);
  return "the transaction failed: PackageKit error " + std::to_string(end.error) + ", exit " +
         std::to_string(end.exit);
}

std::optional<std::string> refresh_stop_reason(const TransactionEnd& refresh) {
  // An exit of success does not count when PackageKit left the bus.
  if (refresh.exit == PK_EXIT_SUCCESS && !refresh.vanished) return std::nullopt;
  if (refresh.error == PK_ERROR_NOT_AUTHORIZED || offline(refresh) || signature_refused(refresh) || refresh.vanished)
    return transaction_reason(refresh);
  return std::nullopt;
}

std::string missing_version_reason(std::string_view version, const std::optional<TransactionEnd>& failed_refresh,
                                   std::string_view repository) {
  while (repository.ends_with('/')) repository.remove_suffix(1);
  // An empty repository text would be found in every line and so claim another source's failure;
  // it goes straight to the index's reason.
  if (failed_refresh && !repository.empty()) {
    // apt gives one line per failed source: only those naming the repository are kept.
    std::string ours;
    std::string_view rest = failed_refresh->details;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.find(repository) != std::string_view::npos) {
        if (!ours.empty()) ours += '\n';
        ours += line;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // The kept lines are joined by newlines, which details_line turns into spaces.
    if (!ours.empty()) return "the repository could not be read: " + details_line(ours);
  }
  return "version " + std::string(version) + " is not in the repository";
}

std::string sources_package(std::string_view package) { return std::string(package) + "-apt-source"; }

std::optional<std::string> sources_version_to_take(std::string_view index, std::string_view sources,
                                                   std::string_view arch, std::string_view installed) {
  if (installed.empty()) return std::nullopt;
  auto newest = newest_in_index(index, sources, arch);
  // An equal version is not newer, so a current package is left out of the transaction.
  if (!newest || !is_newer(*newest, installed)) return std::nullopt;
  return newest;
}

}  // namespace vantel::update
