#pragma once
// The texts the shell sends into the page: the bridge script, replies, events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantel {

// The bridge script template compiled into the program (bridge.js).
std::string_view bridge_template();

// The template with "__PLATFORM__", then "__VERSION__", then "__FRAME__" replaced.
std::string bridge_script(std::string_view platform, std::string_view version, std::string_view frame);

// {"bar":N,"left":[…],"right":[…]}
std::string frame_json(unsigned bar, const std::vector<std::string>& left, const std::vector<std::string>& right);

// {"focused":…,"fullscreen":…,"maximized":…}
std::string window_state_json(bool focused, bool fullscreen, bool maximized);

// The shell's ways into the page are calls of one JSON argument on a plain property
// path, which JavaScriptCore reads with its JSON parser instead of compiling a program
// (a second argument or `?.` makes it compile; a round trip costs about half again).
// window.ipc.reply and .event (the page world's shim) pass them on as
// window.vantelDesktop?.reply(ID, VALUE) and window.dispatchEvent(new CustomEvent(…)).

// window.ipc.reply([ID,VALUE]) — value is JSON, inserted verbatim.
std::string reply_script(std::uint64_t id, std::string_view value_json);

// The same for a text answer, the text written as a string literal in place.
std::string reply_text_script(std::uint64_t id, std::string_view text);

// window.ipc.event(["NAME",DETAIL]) — detail is JSON.
std::string event_script(std::string_view name, std::string_view detail_json);

// Whether the text can go to the page as a GVariant string: well-formed UTF-8 with no
// NUL byte (which would end it early).
bool fits_variant_string(std::string_view text);

// A reply or event detail from this size goes to the page as a function's argument, not
// as a literal in a script. An argument costs a conversion through a JavaScriptCore
// context in this process (tens of microseconds a call, measured on the round trip;
// about 2.4 ms for 4 MiB, where building and sending the literal takes 1.7-2.2 ms); a
// literal costs the web process's parser more (4 MiB: 7.2-8.2 ms from the script sent
// to the page's next request, against 6.3 ms for the argument).
constexpr std::size_t ARGUMENT_FROM = 16 * 1024;

// Whether the text goes as an argument: large enough, and a GVariant string can hold it
// (a text that cannot goes as a literal, so the page gets exactly what it would have).
bool goes_as_argument(std::string_view text);

// Makes the page click a hidden download link for the URL.
std::string download_script(std::string_view url);

}  // namespace vantel
