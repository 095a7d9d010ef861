// Which context menu items stay: the editing ones over an editable field,
// none anywhere else; separators only between kept groups.
#include "shell/guards/context_menu_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace quiltane::menu {
namespace {

using enum MenuItem;

TEST(ContextMenuRule, EachItemKindInAndOutOfAField) {
  struct Case {
    MenuItem item;
    bool in_field;  // kept over an editable field
  } cases[] = {
      {Cut, true},
      {Copy, true},
      {Paste, true},
      {PasteAsPlainText, true},
      {Delete, true},
      {SelectAll, true},
      {SpellingGuess, true},
      {NoGuessesFound, true},
      {IgnoreSpelling, true},
      {LearnSpelling, true},
      {Separator, false},
      {Other, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keeps(c.item, true), c.in_field) << static_cast<int>(c.item);
    EXPECT_FALSE(keeps(c.item, false)) << static_cast<int>(c.item);
  }
}

TEST(ContextMenuRule, MenusAsWebKitOffersThem) {
  struct Case {
    const char* name;
    std::vector<MenuItem> items;
    bool editable;
    std::vector<std::size_t> kept;
  } cases[] = {
      // Back, Forward, Stop, Reload (all Other), then Inspect element.
      {"the background", {Other, Other, Other, Other, Separator, Other}, false, {}},
      // Open link, Open in new window, Download, Copy link location.
      {"a link", {Other, Other, Other, Other}, false, {}},
      {"an image", {Other, Other, Other, Copy, Separator, Other}, false, {}},
      {"a selection outside a field", {Copy, Separator, Other}, false, {}},
      {"a text field",
       {Cut, Copy, Paste, Delete, Separator, SelectAll, Separator, Other, Other, Separator, Other},
       true,
       {0, 1, 2, 3, 4, 5}},
      {"a misspelled word in a field",
       {SpellingGuess, SpellingGuess, Separator, IgnoreSpelling, LearnSpelling, Separator, Cut, Copy, Paste},
       true,
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"no guesses", {NoGuessesFound, Separator, Paste, PasteAsPlainText}, true, {0, 1, 2, 3}},
      {"separators neither first, last nor twice",
       {Separator, Other, Separator, Cut, Separator, Other, Separator, Paste, Separator, Other},
       true,
       {3, 6, 7}},
      {"a field's menu of other items only", {Other, Separator, Other}, true, {}},
      {"an empty menu", {}, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_items(c.items, c.editable), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace quiltane::menu
