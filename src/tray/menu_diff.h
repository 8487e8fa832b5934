#pragma once
// The edits that turn the menu a tray item shows into the next one. Toolkits that export
// the menu to the panel (dbusmenu) pay for every entry they make, drop or change, most
// for pictures; so entries the two menus share at their start and at their end stay as
// they are, and between them entries of the same kind are reused in place.
#include <cstddef>
#include <vector>

#include "tray/tray_menu.h"

namespace vantel {

struct MenuEdit {
  enum class Op {
    Update,   // the entry at `at` takes `next[at]`, same kind: new label, id, mark or picture
    Replace,  // the entry at `at` goes and `next[at]` (of another kind) takes its place
    Insert,   // `next[at]` is put in at `at`, before what is there
    Remove,   // the entry at `at` goes
  };
  Op op;
  // The position in the menu as it is when this edit runs; what goes there is the next
  // menu's entry at the same position, as the edits run in order.
  std::size_t at;
  bool operator==(const MenuEdit&) const = default;
};

// In the order they are to run. Entries equal in both menus give no edit.
std::vector<MenuEdit> menu_edits(const TrayMenu& shown, const TrayMenu& next);

}  // namespace vantel
