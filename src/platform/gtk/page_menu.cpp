/*
 * Trims WebKit's context menu and turns on spell checking, leaving the decisions to the rules of
 * main/page_menu.h and doing only the WebKit, GLib and Enchant work here. For the menu, a signal
 * handler sorts the items into kinds, hands the kinds over and removes what the answer rejects.
 * For spelling, the user's locale names and the installed dictionaries go in, and the languages
 * that come back are set on the web context. The two halves share no state, so neither has to be
 * installed before the other.
 */
#include "platform/gtk/page_menu.h"

#include <enchant.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "main/page_menu.h"

namespace vantel::gtk {

namespace {

// Separators are tested first, since they carry no stock action that would tell them apart in the
// switch. An action without a case here, including an application's custom item, becomes Unknown,
// and page_menu_keep decides what happens to it.
PageMenuItem sort_item(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return PageMenuItem::Separator;
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      return PageMenuItem::History;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return PageMenuItem::Editing;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return PageMenuItem::Spelling;
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
      return PageMenuItem::TextInput;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
      return PageMenuItem::CopyAddress;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
      return PageMenuItem::CopyImage;
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
    case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
      return PageMenuItem::Media;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      return PageMenuItem::OpenLink;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      return PageMenuItem::OpenInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return PageMenuItem::Download;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return PageMenuItem::DeveloperTools;
    default:
      return PageMenuItem::Unknown;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  // The list belongs to the menu and changes with each removal, so the items are copied out before
  // any is removed.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
  std::vector<PageMenuItem> kinds;
  kinds.reserve(items.size());
  for (WebKitContextMenuItem* item : items) kinds.push_back(sort_item(item));
  // The rule sees the whole menu in order, and its answer is matched by position: keep[i] is read
  // unchecked, so it must hold one entry for each item.
  const std::vector<bool> keep = page_menu_keep(kinds);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!keep[i]) webkit_context_menu_remove(menu, items[i]);
  // An empty menu is not shown at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Enchant calls the lambda once per dictionary, and `out` reaches it through the user data pointer
// because a plain function pointer cannot capture. Without a broker the list is empty.
std::vector<std::string> installed_dictionaries() {
  std::vector<std::string> out;
  EnchantBroker* broker = enchant_broker_init();
  if (broker == nullptr) return out;
  enchant_broker_list_dicts(
      broker,
      +[](const char* tag, const char*, const char*, const char*, void* data) {
        static_cast<std::vector<std::string>*>(data)->emplace_back(tag);
      },
      &out);
  enchant_broker_free(broker);
  return out;
}

}  // namespace

std::vector<std::string> user_languages() {
  std::vector<std::string> out;
  // GLib owns this null-terminated array, so the names are copied. It also holds fallbacks:
  // LANGUAGE=de:en_US gives de, en_US, en and C.
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) out.emplace_back(*name);
  return out;
}

void install_page_menu(WebKitWebView* view) {
  // The handler needs no user data, so nothing has to outlive the view for it.
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

void install_spelling(WebKitWebContext* context) {
  const std::vector<std::string> languages = spell_languages(user_languages(), installed_dictionaries());
  // Returning here leaves the context's spelling settings untouched.
  if (languages.empty()) {
    std::fprintf(stderr, "spelling: no dictionary for the user's languages is installed\n");
    return;
  }
  std::vector<const char*> names;
  std::string said;
  for (const std::string& language : languages) {
    // These pointers lead into the strings of `languages`, which must stay unchanged until WebKit
    // has been given the array.
    names.push_back(language.c_str());
    // The separator goes before every language but the first: de_DE and en_US become "de_DE,
    // en_US".
    said += (said.empty() ? "" : ", ") + language;
  }
  // WebKit finds the end of the array by this null.
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, names.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  write_error_line("spelling: ", said);
}

}  // namespace vantel::gtk
