#pragma once
// Which items of a web view's context menu stay: in an editable field the
// editing ones (cut, copy, paste, delete, select all) and the spelling ones;
// anywhere else none. Pure: the glue (view_policy.cpp) names WebKit's stock
// actions as `MenuItem`s and removes what this leaves out.
#include <cstddef>
#include <span>
#include <vector>

namespace quiltane::menu {

enum class MenuItem {
  Separator,
  Cut,
  Copy,
  Paste,
  PasteAsPlainText,
  Delete,
  SelectAll,
  SpellingGuess,   // a proposed replacement for a misspelled word
  NoGuessesFound,  // the spell checker's "no guesses" line
  IgnoreSpelling,
  LearnSpelling,
  Other,  // every other action: navigation, links, images, media, inspector, input methods, fonts
};

// Whether an item of this kind stays in a menu over an editable field (or not).
bool keeps(MenuItem item, bool editable);

// The positions in `items` of the entries the menu keeps, in order. Separators
// stay only between two kept groups: never first, last or twice in a row.
std::vector<std::size_t> kept_items(std::span<const MenuItem> items, bool editable);

}  // namespace quiltane::menu
