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

// Why a message was rejected; only tests look at it, the shell drops such messages silently.
using DecodeError = std::string;

Result<Ipc, DecodeError> decode_message(std::string_view text);

}  // namespace vantel
