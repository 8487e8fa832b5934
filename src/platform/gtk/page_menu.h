#pragma once
// The web view's context menu and spelling, set up by the rules of main/page_menu.h.
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace vantel::gtk {

// Leaves only the items of the engine's context menu that work in the shell's window.
void install_page_menu(WebKitWebView* view);

// Checks the page's text fields in the user's languages, where dictionaries for them
// are installed; says on standard error which languages, or that none fits.
void install_spelling(WebKitWebContext* context);

// The user's languages as the locale names them, in their order (GLib's list).
std::vector<std::string> user_languages();

}  // namespace vantel::gtk
