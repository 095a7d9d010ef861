/*
 * Picks by position the entries of a context menu that stay, in one pass: keeps judges each kind,
 * and kept_items holds a separator back until a kept item follows it.
 */
#include "shell/guards/context_menu_rule.h"

namespace quiltane::menu {

bool keeps(MenuItem item, bool editable) {
  if (!editable) return false;
  switch (item) {
    case MenuItem::Cut:
    case MenuItem::Copy:
    case MenuItem::Paste:
    case MenuItem::PasteAsPlainText:
    case MenuItem::Delete:
    case MenuItem::SelectAll:
    case MenuItem::SpellingGuess:
    case MenuItem::NoGuessesFound:
    case MenuItem::IgnoreSpelling:
    case MenuItem::LearnSpelling:
      return true;
    case MenuItem::Separator:
    case MenuItem::Other:
      return false;
  }
  return false;
}

std::vector<std::size_t> kept_items(std::span<const MenuItem> items, bool editable) {
  std::vector<std::size_t> kept;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t separator = kNone;  // the last separator after a kept item, waiting for the next
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i] == MenuItem::Separator) {
      // A later separator replaces the one waiting: Separator, Cut, Separator, Other, Separator,
      // Copy in an editable field gives positions 1, 4 and 5.
      if (!kept.empty()) separator = i;
      continue;
    }
    if (!keeps(items[i], editable)) continue;
    if (separator != kNone) kept.push_back(separator);
    separator = kNone;
    kept.push_back(i);
  }
  return kept;
}

}  // namespace quiltane::menu
