/*
 * Connects three WebKit signals of a view to handlers that keep no state of their own. Two answer
 * permission requests and queries on the spot with a denial. The third translates the context menu
 * into plain item kinds, lets the rule in context_menu_rule.h pick what stays, and removes the
 * rest from WebKit's menu.
 */
#include "shell/guards/view_policy.h"

#include <vector>

#include "shell/guards/context_menu_rule.h"

namespace quiltane {

namespace {

// Every request is refused, whatever its kind: a kind WebKit adds later is
// refused too.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  // TRUE marks the request as handled, so no later handler gets to decide it.
  return TRUE;
}

// navigator.permissions.query() answers "denied" for every name.
gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

menu::MenuItem menu_item(WebKitContextMenuItem* item) {
  using menu::MenuItem;
  // Asked first, because a separator has no stock action to tell it by and would end up as Other.
  if (webkit_context_menu_item_is_separator(item)) return MenuItem::Separator;
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return MenuItem::Cut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return MenuItem::Copy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return MenuItem::Paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return MenuItem::PasteAsPlainText;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return MenuItem::Delete;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return MenuItem::SelectAll;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return MenuItem::SpellingGuess;
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      return MenuItem::NoGuessesFound;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      return MenuItem::IgnoreSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return MenuItem::LearnSpelling;
    // Actions not listed above still get an entry, which keeps the kinds in step with the menu's
    // items.
    default:
      return MenuItem::Other;
  }
}

// Takes out what the rule leaves out; a menu left empty is not shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* context_menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
  // The two vectors run in parallel: kinds[i] describes items[i]. They are filled before anything
  // is removed, since a removal changes the list being walked.
  std::vector<WebKitContextMenuItem*> items;
  std::vector<menu::MenuItem> kinds;
  for (GList* it = webkit_context_menu_get_items(context_menu); it != nullptr; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    items.push_back(item);
    kinds.push_back(menu_item(item));
  }
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  const std::vector<std::size_t> kept = menu::kept_items(kinds, editable);
  // Walks both lists once, which needs `kept` in ascending order. With four items and kept = {0,
  // 2}, items 1 and 3 are removed; an index out of order would never match, and its item would go
  // too.
  std::size_t next = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (next < kept.size() && kept[next] == i) {
      ++next;
      continue;
    }
    webkit_context_menu_remove(context_menu, items[i]);
  }
  // TRUE tells WebKit not to show the menu, FALSE lets it show what is left.
  return kept.empty() ? TRUE : FALSE;
}

}  // namespace

void apply_view_policy(WebKitWebView* view) {
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_query_permission_state), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace quiltane
