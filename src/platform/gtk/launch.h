#pragma once
// Opening addresses and folders with the desktop's default handlers. Apps the shell
// opens (the browser, the file manager) start with the environment the desktop gave the
// shell, not with the switches the shell set for its own web view.
#include <string>
#include <string_view>

namespace vantel::gtk {

// Sets a variable for this process's WebKit, unless the user set it already; apps the
// shell opens (and the shell it relaunches) get the environment of the shell's start
// (common/environment.h), so not this.
void set_for_web_view_only(const char* name, const char* value);

// Hands the URI to the desktop's default handler for its scheme; never a command line.
void launch_default_for_uri(const std::string& uri);

// Whether the desktop has a default handler for the scheme ("tel", "mailto").
bool desktop_handles_scheme(std::string_view scheme);

}  // namespace vantel::gtk
