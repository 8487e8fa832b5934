#pragma once
// The page's messages, decoded from the JSON text the page posts.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "tray/tray_menu.h"

namespace vantel {

namespace ipc {
struct Permission { std::uint64_t id; };
struct RequestPermission { std::uint64_t id; };
struct Notify { std::string title, body, bot; };
struct State { MenuBarState state; };
struct Quit {};
struct UpdateState { std::uint64_t id; };
struct Update {};
struct DragWindow {};
struct Minimize {};
struct ToggleMaximize {};
struct CloseWindow {};
struct TitleDoubleClick {};
struct WindowState { std::uint64_t id; };
struct RelayProbe { std::uint64_t id; };
struct Relay { std::uint64_t id; std::string job; };
}  // namespace ipc

// Alternatives in the order the page protocol declares them.
using Ipc = std::variant<ipc::Permission, ipc::RequestPermission, ipc::Notify, ipc::State, ipc::Quit,
                         ipc::UpdateState, ipc::Update, ipc::DragWindow, ipc::Minimize, ipc::ToggleMaximize,
                         ipc::CloseWindow, ipc::TitleDoubleClick, ipc::WindowState, ipc::RelayProbe,
                         ipc::Relay>;

// What one `state` message may hold; a state beyond either bound is refused whole, and
// the tray item keeps showing the last one. Every entry of the tray's menu costs the
// shell about 11 KiB (its label, its dot, its part of the served menu) and every byte of
// a label more, so without a bound a page could take the shell to gigabytes (100,000
// bots, 10 MB of text: 1.1 GB). A thousand entries are more than any screen shows.
inline constexpr std::size_t MAX_STATE_BOTS = 1000;
// Bytes (UTF-8) of each text of a bot: its id, its name and its colour.
inline constexpr std::size_t MAX_BOT_TEXT = 1024;

// JSON values one page message may hold, counted before it is read into a tree (where a
// value takes about a hundred bytes however short its text): a state of the most bots
// is about 6,000 of them, and a relay job travels as one string. Well above what a page
// sends, so bots may carry keys of the page's own; a message beyond it is refused.
inline constexpr std::size_t MAX_MESSAGE_VALUES = 100000;

// Why a message was rejected; only tests look at it, the shell drops such messages silently.
using DecodeError = std::string;

Result<Ipc, DecodeError> decode_message(std::string_view text);

}  // namespace vantel
