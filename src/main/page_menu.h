#pragma once
// The web view's own context menu and its spelling, as an app's window should have them:
// an item stays only where it does what it says under the shell's rules, and text fields
// are checked in the user's languages as far as dictionaries for them are installed.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantel {

// What a context menu item of the engine does, as far as the shell cares. The platform
// layer sorts each item of the engine's menu into one of these.
enum class PageMenuItem {
  Separator,
  History,          // back, forward, stop, reload: the window's own page
  Editing,          // cut, copy, paste, paste as plain text, delete, select all
  Spelling,         // a guess, "no guesses", ignore, learn
  TextInput,        // input methods, Unicode characters, emoji, fonts and text styles
  CopyAddress,      // copies a link's, an image's or a media file's address
  CopyImage,        // copies the image itself
  Media,            // play, pause, mute, loop, controls, full screen of a video
  OpenLink,         // follows a link in the window, as a click on it would
  OpenInNewWindow,  // a link, frame, image or media file in a window of its own
  Download,         // saves a link's, image's or media file's target past the page
  DeveloperTools,   // the inspector
  Unknown,          // anything the shell does not know, a newer engine's item among them
};

// Which items stay, one flag per item. The new-window and download items would open
// windows the shell never makes or fetch past the page's own download rule; the
// inspector has no place in an app; items the shell does not know are left out rather
// than trusted. Separators stay only between kept items, never two in a row, never
// first or last.
std::vector<bool> page_menu_keep(std::span<const PageMenuItem> items);

// A locale's language name as a tag: "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX"
// name no language.
std::optional<std::string> language_tag(const std::string& name);

// The spelling languages for the page's text fields: the user's languages in their
// order (as the locale names them: "de_DE.UTF-8", "de_DE", "de", "C" …), each matched
// to an installed dictionary ("de_DE", "en_US" …). A language with a country takes that
// dictionary; a bare one ("de") takes the first installed dictionary of the language.
// Where none of the user's languages has a dictionary, English is checked if one is
// installed; empty means no dictionary fits, and spelling stays off.
std::vector<std::string> spell_languages(std::span<const std::string> user_languages,
                                         std::span<const std::string> dictionaries);

}  // namespace vantel
