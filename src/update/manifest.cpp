#include "update/manifest.h"

#include "common/json_tree.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "build_settings.h"

namespace vantel::update {

std::string manifest_address(vantel::EnvReader env) {
  std::string base = vantel::build::DOWNLOAD_PAGE_URL;
  // An override whose utf8 flag is not set is ignored, and the built-in address stays.
  if (auto value = env("VANTEL_UPDATE_URL"); value && value->utf8) base = value->bytes;
  return strip_trailing_slashes(std::move(base)) + "/desktop-" + vantel::build::PLATFORM + ".json";
}

namespace {

// Reads the manifest as a stream of parse events, so that the members of the
// top-level object can be counted (the DOM keeps only the last of duplicate
// keys) and nothing below the top level is ever built in memory.
class ManifestReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& s) {
    if (depth_ == 0) return false;
    if (depth_ == 1) return top_value(&s);
    return true;
  }
  bool start_object(std::size_t) { return open(Top::Object); }
  bool start_array(std::size_t) { return open(Top::Array); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    // top_value refuses a fourth element as it arrives, so this catches too few: an array of two
    // strings ends with count_ at 2. The depth test keeps nested arrays out of the rule.
    if (depth_ == 0 && top_ == Top::Array && count_ != 3) return false;
    return true;
  }
  bool key(json::string_t& k) {
    // Keys of nested objects are passed over, so a "url" deeper down neither fills the field nor
    // counts as given twice.
    if (depth_ != 1) return true;
    slot_ = nullptr;
    for (auto& field : fields_) {
      if (k == field.name) {
        if (field.seen) return false;  // given twice
        field.seen = true;
        slot_ = field.target;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<Manifest> finish() {
    // For an object, `seen` is set at the key, before its value arrives. A value of the wrong type
    // stops the parse, so after a successful parse a seen field has also been filled.
    for (const auto& field : fields_)
      if (!field.seen) return std::nullopt;
    return manifest_;
  }

 private:
  enum class Top { None, Object, Array };
  struct Field {
    const char* name;
    std::string* target;
    bool seen = false;
  };

  bool scalar() {
    // A bare number, boolean or null as the whole document is refused; only an object or array can
    // hold the fields.
    if (depth_ == 0) return false;
    if (depth_ == 1) return top_value(nullptr);
    return true;
  }
  // A container directly inside the outermost one counts there as a value that is not a string:
  // under an unknown key it is skipped, but as one of the three fields or as an array element it
  // stops the parse.
  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && !top_value(nullptr)) {
      return false;
    }
    ++depth_;
    return true;
  }
  // A value directly inside the top-level object or array; `s` is null when it
  // is not a string.
  bool top_value(json::string_t* s) {
    if (top_ == Top::Object) {
      std::string* slot = std::exchange(slot_, nullptr);
      if (slot == nullptr) return true;  // a member we skip
      if (s == nullptr) return false;
      *slot = std::move(*s);
      return true;
    }
    const std::size_t index = count_++;
    if (index >= 3 || s == nullptr) return false;
    *fields_[index].target = std::move(*s);
    fields_[index].seen = true;
    return true;
  }

  Manifest manifest_;
  // The order gives array elements their meaning, index 0 being the version. The targets point
  // into this object's own manifest_, so a copied reader would still write into the one it was
  // copied from.
  Field fields_[3] = {{"version", &manifest_.version}, {"url", &manifest_.url}, {"sha256", &manifest_.sha256}};
  Top top_ = Top::None;
  int depth_ = 0;
  std::size_t count_ = 0;
  std::string* slot_ = nullptr;
};

}  // namespace

Result<Manifest> parse_manifest(std::string_view body) {
  if (auto raw = json::check_raw_text(body); !raw) return fail("manifest: " + raw.error());
  ManifestReader reader;
  bool parsed = false;
  try {
    // The final `true` asks for strict parsing, which refuses further text after the value.
    parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(std::string("manifest: ") + e.what());
  }
  if (!parsed) return fail("manifest is not valid");
  auto manifest = reader.finish();
  if (!manifest) return fail("manifest lacks version, url or sha256");
  return *manifest;
}

std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    // Without a dot, substr(0, npos) takes all that is left, so even an empty text yields one
    // piece. "1.x.3" gives 1, 0, 3.
    const auto dot = version.find('.');
    parts.push_back(parse_unsigned(version.substr(0, dot)).value_or(0));  // unreadable pieces count 0
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

// Pieces compare as numbers, not text: 1.10 is newer than 1.9 because 10 > 9. 1.2.0 is newer than
// 1.2, having three pieces against two.
bool is_newer(std::string_view candidate, std::string_view running) {
  const auto a = version_parts(candidate);
  const auto b = version_parts(running);
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return a.size() > b.size();
}

UpdateOffer make_offer(const Manifest& manifest, bool install) {
  UpdateOffer offer{manifest.version, manifest.url, manifest.sha256, install, "available"};
  offer.sha256 = ascii_lower(offer.sha256);
  return offer;
}

std::optional<UpdateOffer> offer_from_manifest(std::string_view body, std::string_view running_version,
                                               const std::function<bool()>& can_install) {
  auto manifest = parse_manifest(body);
  if (!manifest) return std::nullopt;
  // The version is shown to the page and written into reasons and folder names; the address
  // is handed to the browser. A control character in either is no release's.
  if (has_controls(manifest->version) || has_controls(manifest->url)) return std::nullopt;
  if (!is_newer(manifest->version, running_version)) return std::nullopt;
  return make_offer(*manifest, can_install());
}

}  // namespace vantel::update
