#pragma once
// The shell's own words where no label of the tray or the menus fixes them: its own page
// while the app's is away, in German or English, as the user's locale asks.
#include <span>
#include <string>
#include <string_view>

#include "main/recovery.h"

namespace vantel {

enum class Language { German, English };

// The language of the shell's own words: the first of the user's languages (as the locale
// names them, in their order: "en_US.UTF-8", "en", "C" …, the list the spelling languages
// are chosen from) that is German or English; German when none is.
Language shell_language(std::span<const std::string> user_languages);

// The shell's page's sentence on what happened; `detail` is Recovery::outage_detail().
std::string own_page_headline(Outage outage, std::string_view detail, Language language);

// The shell's own page: a title strip with the window buttons the bridge's frame names, a
// sentence on what happened, the address, and "Try again".
std::string own_page_html(Outage outage, std::string_view address, std::string_view detail, Language language);

}  // namespace vantel
