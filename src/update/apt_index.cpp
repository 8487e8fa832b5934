/*
 * Scans Debian-style package index text and answers questions about it. Both lookups run their own
 * filter over the one stanza walker, and check_index_digest builds on index_digest to compare an
 * offer with the index. apt_index_text produces such text by joining the files apt lists, with
 * separators that keep stanzas of different files apart.
 */
#include "update/apt_index.h"

#include "common/text.h"
#include "update/manifest.h"
#include "update/tools.h"

namespace vantel::update {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The fields of one stanza that matter here.
struct Stanza {
  // Views into the index text, valid only while it lives; the lookups copy what they return.
  std::string_view package, version, architecture, sha256;
  bool any = false;
};

// Calls `take` with each stanza of the index (blank lines between them).
template <typename Take>
void each_stanza(std::string_view index, Take take) {
  Stanza stanza;
  while (true) {
    const std::size_t end = index.find('\n');
    std::string_view line = index.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) {
      // A blank line (or the end of the text) closes the stanza.
      if (stanza.any) take(stanza);
      stanza = {};
    } else if (line.front() != ' ' && line.front() != '\t') {  // not a continuation line
      // Splits at the first colon only, so "Version: 1:2.0" gives the value "1:2.0" with its epoch
      // intact.
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        stanza.any = true;
        if (equals_ascii_ignoring_case(name, "Package")) stanza.package = value;
        else if (equals_ascii_ignoring_case(name, "Version")) stanza.version = value;
        else if (equals_ascii_ignoring_case(name, "Architecture")) stanza.architecture = value;
        else if (equals_ascii_ignoring_case(name, "SHA256")) stanza.sha256 = value;
      }
    }
    if (end == std::string_view::npos) break;
    index.remove_prefix(end + 1);
  }
  // Text that ends without a line break leaves its last stanza open; after a final line break, any
  // is already false, so nothing is taken twice.
  if (stanza.any) take(stanza);
}

}  // namespace

std::optional<std::string> index_digest(std::string_view index, std::string_view package, std::string_view version,
                                        std::string_view arch) {
  std::optional<std::string> found;
  each_stanza(index, [&](const Stanza& stanza) {
    // The first match wins. A matching stanza without a digest is passed over, so a later one can
    // still supply it.
    if (!found && stanza.package == package && stanza.version == version &&
        (stanza.architecture == arch || stanza.architecture == "all") && !stanza.sha256.empty())
      found = ascii_lower(stanza.sha256);
  });
  return found;
}

std::optional<std::string> newest_in_index(std::string_view index, std::string_view package, std::string_view arch) {
  std::optional<std::string> newest;
  each_stanza(index, [&](const Stanza& stanza) {
    if (stanza.package != package || stanza.version.empty()) return;
    if (stanza.architecture != arch && stanza.architecture != "all") return;
    // On a tie the earlier stanza's version stays.
    if (!newest || is_newer(stanza.version, *newest)) newest = std::string(stanza.version);
  });
  return newest;
}

Status<> check_index_digest(std::string_view index, const UpdateOffer& offer, std::string_view package,
                            std::string_view arch) {
  const std::optional<std::string> digest = index_digest(index, package, offer.version, arch);
  if (!digest) return fail("version " + offer.version + " is not in the repository");
  // Both sides are lowered, so "AB12" matches "ab12".
  if (*digest != ascii_lower(offer.sha256))
    return fail("checksum " + *digest + " in the repository instead of " + offer.sha256);
  return {};
}

Result<std::string> apt_index_text(std::string_view repository) {
  std::vector<std::string> args{"indextargets", "--format", "$(FILENAME)", "Created-By: Packages"};
  if (!repository.empty()) {
    while (repository.ends_with('/')) repository.remove_suffix(1);
    args.push_back("Repo-URI: " + std::string(repository) + "/");  // apt keeps the address with one "/"
  }
  // Passed for each file read below, not for their sum; the list of names gets 1 MiB.
  constexpr std::size_t LIMIT = 256 * 1024 * 1024;
  TRY_ASSIGN(const std::string files, tool_output("apt-get", args, 1024 * 1024));
  std::string text;
  std::string_view rest = files;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string file(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (file.empty()) continue;
    // A target apt has not fetched (no such file) adds nothing.
    auto body = tool_output("/usr/lib/apt/apt-helper", {"cat-file", file}, LIMIT);
    // If no file can be read, the result is empty text rather than a failure, and
    // check_index_digest on it reports the version as not in the repository.
    if (!body) continue;
    text += *body;
    // Two breaks are needed: after a file ending in "SHA256: ab" with no line break, the first
    // ends that line and the second makes the blank line that closes the stanza.
    text += "\n\n";  // the next file's first stanza starts afresh
  }
  return text;
}

}  // namespace vantel::update
