#include "main/page_menu.h"

#include <algorithm>
#include <optional>

namespace vantel {

namespace {

bool kept(PageMenuItem item) {
  switch (item) {
    case PageMenuItem::History:
    case PageMenuItem::Editing:
    case PageMenuItem::Spelling:
    case PageMenuItem::TextInput:
    case PageMenuItem::CopyAddress:
    case PageMenuItem::CopyImage:
    case PageMenuItem::Media:
    case PageMenuItem::OpenLink:
      return true;
    case PageMenuItem::Separator:
    case PageMenuItem::OpenInNewWindow:
    case PageMenuItem::Download:
    case PageMenuItem::DeveloperTools:
    case PageMenuItem::Unknown:
      return false;
  }
  return false;
}

std::string language_of(const std::string& tag) { return tag.substr(0, tag.find('_')); }

// The dictionary a bare language name stands for: the language's home country's
// ("de" → "de_DE", "fr" → "fr_FR"; English's is "en_US"), else the first installed.
std::optional<std::string> main_dictionary(const std::string& language, std::span<const std::string> dictionaries) {
  std::string home = language + "_";
  for (char c : (language == "en" ? std::string("us") : language))
    home += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (std::find(dictionaries.begin(), dictionaries.end(), home) != dictionaries.end()) return home;
  for (const std::string& dictionary : dictionaries)
    if (language_of(dictionary) == language) return dictionary;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> language_tag(const std::string& name) {
  std::string tag = name.substr(0, name.find_first_of(".@"));
  std::replace(tag.begin(), tag.end(), '-', '_');
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  return tag;
}

std::vector<bool> page_menu_keep(std::span<const PageMenuItem> items) {
  std::vector<bool> keep(items.size(), false);
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  bool content_before = false;  // a kept item since the start
  std::size_t pending = NONE;   // a separator waiting for a kept item after it
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == PageMenuItem::Separator) {
      if (content_before && pending == NONE) pending = i;
      continue;
    }
    if (!kept(items[i])) continue;
    if (pending != NONE) {
      keep[pending] = true;
      pending = NONE;
    }
    keep[i] = true;
    content_before = true;
  }
  return keep;
}

std::vector<std::string> spell_languages(std::span<const std::string> user_languages,
                                         std::span<const std::string> dictionaries) {
  std::vector<std::string> out;
  auto add = [&](const std::string& dictionary) {
    if (std::find(out.begin(), out.end(), dictionary) == out.end()) out.push_back(dictionary);
  };
  for (const std::string& name : user_languages) {
    const std::optional<std::string> tag = language_tag(name);
    if (!tag) continue;
    const bool has_country = tag->find('_') != std::string::npos;
    // The bare name GLib lists after "de_AT" stands in for a country without a
    // dictionary, not for a second one of the same language.
    if (!has_country && std::any_of(out.begin(), out.end(), [&](const std::string& d) { return language_of(d) == *tag; }))
      continue;
    if (has_country) {
      if (std::find(dictionaries.begin(), dictionaries.end(), *tag) != dictionaries.end()) add(*tag);
      continue;
    }
    if (const auto found = main_dictionary(*tag, dictionaries)) add(*found);
  }
  if (out.empty()) {
    if (const auto english = main_dictionary("en", dictionaries)) out.push_back(*english);
  }
  return out;
}

}  // namespace vantel
