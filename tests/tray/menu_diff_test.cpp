/*
 * Checks the list of edits that turns a shown tray menu into the next one, both edit by edit and
 * by its effect. Short word lists are made into menus, menu_edits compares two of them, and apply
 * then replays the result on a copy of the first, which must end equal to the second. The exact
 * list matters as well as the outcome, because removing and rebuilding everything would also reach
 * the right menu.
 */
#include <gtest/gtest.h>

#include "tray/menu_diff.h"

using namespace vantel;
using Op = MenuEdit::Op;

namespace {

// A menu from words: "-" a separator, "[x]name"/"[ ]name" a check item, "*name" an
// image item (its picture one pixel of the name's first letter), anything else a plain item.
TrayMenu menu(std::initializer_list<const char*> words) {
  // Marks and letter case matter to the cases below: "[x]n" and "[ ]n" share the id "id-n" and
  // differ only in checked, while "*b" and "*B" differ in id, label and picture.
  TrayMenu out;
  for (std::string w : words) {
    TrayMenuItem item;
    if (w == "-") {
      out.push_back(item);
      continue;
    }
    if (w.starts_with("[")) {
      item.kind = TrayMenuItem::Kind::Check;
      item.checked = w[1] == 'x';
      w = w.substr(3);
    } else if (w.starts_with("*")) {
      item.kind = TrayMenuItem::Kind::Image;
      w = w.substr(1);
      item.image = RgbaImage{1, 1, {static_cast<std::uint8_t>(w[0]), 0, 0, 255}};
    } else {
      item.kind = TrayMenuItem::Kind::Plain;
    }
    item.id = "id-" + w;
    item.label = w;
    out.push_back(item);
  }
  return out;
}

}  // namespace

namespace vantel {
// Lives in the type's own namespace so that GoogleTest finds it by argument lookup. The names are
// indexed by the enum's value, so they must stay in the order of MenuEdit::Op.
void PrintTo(const MenuEdit& e, std::ostream* os) {
  static const char* ops[] = {"Update", "Replace", "Insert", "Remove"};
  *os << ops[static_cast<int>(e.op)] << "@" << e.at;
}
}  // namespace vantel

namespace {

// Runs the edits on a copy of the shown menu the way a toolkit would, checking each
// edit's preconditions on the way.
TrayMenu apply(TrayMenu shown, const TrayMenu& next, const std::vector<MenuEdit>& edits) {
  // Edits run in order, and each position refers to the menu as the earlier edits left it. For all
  // but Remove, the same position also picks the entry in next.
  for (const MenuEdit& e : edits) {
    switch (e.op) {
      case Op::Update:
        EXPECT_LT(e.at, shown.size());
        // An update keeps the entry's kind and only changes its contents; a change of kind must
        // come as Replace, which checks the opposite.
        EXPECT_EQ(shown.at(e.at).kind, next.at(e.at).kind);
        shown.at(e.at) = next.at(e.at);
        break;
      case Op::Replace:
        EXPECT_LT(e.at, shown.size());
        EXPECT_NE(shown.at(e.at).kind, next.at(e.at).kind);
        shown.at(e.at) = next.at(e.at);
        break;
      case Op::Insert:
        // A position equal to the size is allowed here, as it appends.
        EXPECT_LE(e.at, shown.size());
        shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(e.at), next.at(e.at));
        break;
      case Op::Remove:
        EXPECT_LT(e.at, shown.size());
        shown.erase(shown.begin() + static_cast<std::ptrdiff_t>(e.at));
        break;
    }
  }
  return shown;
}

}  // namespace

TEST(MenuEdits, TurnTheShownMenuIntoTheNextWithOnlyTheEditsNeeded) {
  const TrayMenu empty = menu({"open", "-", "quit"});
  const TrayMenu three = menu({"open", "-", "*a", "*b", "*c", "-", "[x]n", "set", "-", "quit"});
  struct Case {
    const char* name;
    TrayMenu shown, next;
    std::vector<MenuEdit> want;
  };
  // Positions follow the edits already made. In "to none", removing at 2 seven times works because
  // the rest moves up each time, taking ten entries down to three; "from none" inserts at 2 to 8,
  // each entry landing at its final place. In "reversed", the middle bot stays where it was, so
  // only 2 and 4 are updated.
  const std::vector<Case> cases = {
      {"same", three, three, {}},
      {"one bot's label", three, menu({"open", "-", "*a", "*B", "*c", "-", "[x]n", "set", "-", "quit"}), {{Op::Update, 3}}},
      {"the mark", three, menu({"open", "-", "*a", "*b", "*c", "-", "[ ]n", "set", "-", "quit"}), {{Op::Update, 6}}},
      {"one put in first", three, menu({"open", "-", "*z", "*a", "*b", "*c", "-", "[x]n", "set", "-", "quit"}),
       {{Op::Insert, 2}}},
      {"one put in last", three, menu({"open", "-", "*a", "*b", "*c", "*d", "-", "[x]n", "set", "-", "quit"}),
       {{Op::Insert, 5}}},
      {"one taken from the middle", three, menu({"open", "-", "*a", "*c", "-", "[x]n", "set", "-", "quit"}),
       {{Op::Remove, 3}}},
      {"from none", empty, three,
       {{Op::Insert, 2}, {Op::Insert, 3}, {Op::Insert, 4}, {Op::Insert, 5}, {Op::Insert, 6},
        {Op::Insert, 7}, {Op::Insert, 8}}},
      {"to none", three, empty,
       {{Op::Remove, 2}, {Op::Remove, 2}, {Op::Remove, 2}, {Op::Remove, 2}, {Op::Remove, 2},
        {Op::Remove, 2}, {Op::Remove, 2}}},
      {"reversed", three, menu({"open", "-", "*c", "*b", "*a", "-", "[x]n", "set", "-", "quit"}),
       {{Op::Update, 2}, {Op::Update, 4}}},
      {"from an empty menu", {}, empty, {{Op::Insert, 0}, {Op::Insert, 1}, {Op::Insert, 2}}},
      {"a separator where a bot was", menu({"*a", "*b"}), menu({"*a", "-"}), {{Op::Replace, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edits = menu_edits(c.shown, c.next);
    EXPECT_EQ(edits, c.want);
    EXPECT_EQ(apply(c.shown, c.next, edits), c.next);
  }
}

TEST(MenuEdits, EntriesThatLookAlikeButDifferInIdOrPictureAreEdited) {
  // A bot renamed to another's name, or two bots that swap ids: the labels stay, the
  // clicks must not.
  TrayMenu shown = menu({"*a", "*b"});
  TrayMenu next = shown;
  std::swap(next[0].id, next[1].id);
  EXPECT_EQ(menu_edits(shown, next), (std::vector<MenuEdit>{{Op::Update, 0}, {Op::Update, 1}}));
  next = shown;
  // Changes one colour byte only, leaving id, label and size equal, so the pixels themselves must
  // be compared.
  next[1].image.pixels[1] = 7;
  EXPECT_EQ(menu_edits(shown, next), (std::vector<MenuEdit>{{Op::Update, 1}}));
}
