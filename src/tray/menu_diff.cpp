/*
 * Compares two menus by trimming their equal start and end, then pairing the entries between them
 * by position; a surplus on either side becomes insertions or removals.
 */
#include "tray/menu_diff.h"

#include <algorithm>

namespace vantel {

std::vector<MenuEdit> menu_edits(const TrayMenu& shown, const TrayMenu& next) {
  const std::size_t common = std::min(shown.size(), next.size());
  std::size_t head = 0;
  while (head < common && shown[head] == next[head]) ++head;
  // The bound keeps an entry from counting in both head and tail: from [A, A] to [A], head is 1,
  // tail stays 0 and one Remove at 1 results.
  std::size_t tail = 0;
  while (tail < common - head && shown[shown.size() - 1 - tail] == next[next.size() - 1 - tail]) ++tail;

  const std::size_t old_middle = shown.size() - head - tail;
  const std::size_t new_middle = next.size() - head - tail;
  std::vector<MenuEdit> edits;
  const std::size_t paired = std::min(old_middle, new_middle);
  for (std::size_t i = head; i < head + paired; ++i) {
    if (shown[i] == next[i]) continue;
    edits.push_back({shown[i].kind == next[i].kind ? MenuEdit::Op::Update : MenuEdit::Op::Replace, i});
  }
  // What one menu has more between the shared ends goes in or out right after the pairs.
  const std::size_t at = head + paired;
  for (std::size_t k = paired; k < new_middle; ++k) edits.push_back({MenuEdit::Op::Insert, head + k});
  // The position stays fixed because each removal moves the next surplus entry into it.
  for (std::size_t k = paired; k < old_middle; ++k) edits.push_back({MenuEdit::Op::Remove, at});
  return edits;
}

}  // namespace vantel
