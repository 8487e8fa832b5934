#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/page_menu.h"

using namespace vantel;

namespace {

using I = PageMenuItem;

// The kept items, as letters: a menu is easier to read as "E-S" than as flags.
std::string shown(const std::vector<I>& items) {
  const std::vector<bool> keep = page_menu_keep(items);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!keep[i]) continue;
    switch (items[i]) {
      case I::Separator: out += '-'; break;
      case I::Editing: out += 'E'; break;
      case I::Spelling: out += 'S'; break;
      case I::OpenLink: out += 'L'; break;
      case I::CopyAddress: out += 'A'; break;
      case I::History: out += 'H'; break;
      default: out += '?'; break;
    }
  }
  return out;
}

}  // namespace

TEST(PageMenu, KeepsWhatWorksInTheWindowAndTidiesTheSeparators) {
  struct Case {
    std::vector<I> items;
    std::string want;
  };
  const Case cases[] = {
      // The engine's menu on a link.
      {{I::OpenLink, I::OpenInNewWindow, I::Download, I::CopyAddress}, "LA"},
      // On an image: both its own items go, so the separator before them goes too.
      {{I::OpenLink, I::CopyAddress, I::Separator, I::OpenInNewWindow, I::Download, I::CopyImage}, "LA-?"},
      {{I::CopyAddress, I::Separator, I::OpenInNewWindow, I::Download}, "A"},
      // A misspelled word: guesses, then the editing items.
      {{I::Spelling, I::Spelling, I::Separator, I::Spelling, I::Spelling, I::Separator, I::Editing, I::Editing},
       "SS-SS-EE"},
      // Never a separator first, last or twice in a row.
      {{I::Separator, I::Editing, I::Separator, I::Separator, I::Editing, I::Separator}, "E-E"},
      {{I::Editing, I::Separator, I::Download, I::Separator, I::Editing}, "E-E"},
      // The inspector and items of a newer engine are left out.
      {{I::History, I::Separator, I::DeveloperTools}, "H"},
      {{I::Unknown, I::Separator, I::Editing}, "E"},
      {{I::DeveloperTools}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::string names;
    for (I item : c.items) names += std::to_string(static_cast<int>(item)) + " ";
    EXPECT_EQ(shown(c.items), c.want) << names;
  }
}

TEST(PageMenu, SpellingLanguagesFollowTheUserAsFarAsDictionariesGo) {
  struct Case {
    std::vector<std::string> user;
    std::vector<std::string> dictionaries;
    std::vector<std::string> want;
  };
  const std::vector<std::string> de_en = {"de_DE", "en_US"};
  const Case cases[] = {
      // What GLib lists for LANG=de_DE.UTF-8.
      {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, de_en, {"de_DE"}},
      // LANGUAGE=de:en: both, in the user's order.
      {{"de", "en", "C"}, de_en, {"de_DE", "en_US"}},
      {{"en", "de", "C"}, de_en, {"en_US", "de_DE"}},
      // A country without its own dictionary takes the language's through the bare name.
      {{"de_AT.UTF-8", "de_AT", "de", "C"}, de_en, {"de_DE"}},
      {{"en_GB", "en", "C"}, {"en_AU", "en_GB", "en_US"}, {"en_GB"}},
      // A bare name takes its home country's dictionary where there are several.
      {{"de", "C"}, {"de_AT", "de_BE", "de_DE", "de_LU"}, {"de_DE"}},
      {{"en", "C"}, {"en_AU", "en_GB", "en_US"}, {"en_US"}},
      {{"de", "C"}, {"de_AT", "de_CH"}, {"de_AT"}},
      // A language without a dictionary is skipped; the next one is used.
      {{"fr_FR", "fr", "de", "C"}, de_en, {"de_DE"}},
      // No language of the user's has one: English where installed, else nothing.
      {{"C.UTF-8", "C"}, de_en, {"en_US"}},
      {{"fr_FR", "fr", "C"}, {"de_DE", "en_GB"}, {"en_GB"}},
      {{"fr_FR", "fr", "C"}, {"de_DE"}, {}},
      {{"de_DE"}, {}, {}},
      // Modifiers and dashes of the locale's names.
      {{"de_DE@euro", "de-CH"}, {"de_CH", "de_DE"}, {"de_DE", "de_CH"}},
      {{"pt-BR"}, {"pt_BR", "pt_PT"}, {"pt_BR"}},
  };
  for (const Case& c : cases) {
    std::string user;
    for (const std::string& u : c.user) user += u + " ";
    EXPECT_EQ(spell_languages(c.user, c.dictionaries), c.want) << user;
  }
}
