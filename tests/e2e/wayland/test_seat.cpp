// The test desktop's hands on a Wayland seat: a virtual pointer device (wlroots'
// virtual pointer protocol), a virtual keyboard with the default XKB keymap (without a
// keyboard the seat gives no window the keyboard focus) and, as a launcher would,
// activation tokens from the compositor (xdg-activation). It reads one command a line on
// standard input and answers one line each, after the compositor has seen the request:
//
//   move-to X Y     the pointer to X,Y of the output layout          -> ok
//   move DX DY      relative motion (what a compositor's interactive
//                   move follows)                                     -> ok
//   press / release the left button                                  -> ok
//   key MODS CODE   a key press and release (a Linux input event
//                   code) with modifiers held: "-" or "ctrl"          -> ok
//   token           a fresh activation token, as a launcher asks for  -> the token
//
// Usage: test-seat WIDTH HEIGHT  (the layout's extent for absolute motion).
// Any failure ends it with a message on standard error and exit status 1; a command
// whose device the compositor does not offer is such a failure.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"

namespace {

struct Globals {
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
  xdg_activation_v1* activation = nullptr;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "test-seat: %s\n", why.c_str());
  std::exit(1);
}

std::uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && g->seat == nullptr) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    g->pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    g->keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
    g->activation = static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
  }
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registry_listener = {on_global, on_global_remove};

void on_token_done(void* data, xdg_activation_token_v1*, const char* token) {
  *static_cast<std::string*>(data) = token;
}

const xdg_activation_token_v1_listener token_listener = {on_token_done};

void sync(wl_display* display) {
  if (wl_display_roundtrip(display) < 0) die("the compositor went away");
}

// The default keymap (evdev rules, a US layout unless XKB_DEFAULT_* say otherwise), handed
// to the compositor in a memory file; returns the Control modifier's mask.
std::uint32_t send_keymap(zwp_virtual_keyboard_v1* keyboard) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (context == nullptr) die("no XKB context");
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) die("cannot compile the default XKB keymap");
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  const std::size_t size = std::strlen(text) + 1;
  const int fd = memfd_create("test-seat-keymap", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) die("cannot write the keymap");
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
  const xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
  std::free(text);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  if (ctrl == XKB_MOD_INVALID) die("the keymap has no Control modifier");
  close(fd);  // libwayland holds a copy of its own for the request
  return 1u << ctrl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: test-seat WIDTH HEIGHT");
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (width == 0 || height == 0) die("the extent must not be empty");

  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) die("cannot connect to the Wayland display");
  Globals g;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &g);
  sync(display);
  if (g.seat == nullptr) die("the compositor has no seat");
  // Compositors without the virtual-device protocols (mutter, KWin) still give tokens:
  // the devices are needed only by the commands that use them.
  zwlr_virtual_pointer_v1* pointer =
      g.pointers ? zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g.pointers, g.seat) : nullptr;
  zwp_virtual_keyboard_v1* keyboard =
      g.keyboards ? zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g.keyboards, g.seat) : nullptr;
  const std::uint32_t ctrl_mask = keyboard ? send_keymap(keyboard) : 0;
  sync(display);
  auto need_pointer = [&] {
    if (pointer == nullptr) die("the compositor offers no virtual pointers");
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "move-to") {
      need_pointer();
      std::uint32_t x = 0, y = 0;
      if (!(in >> x >> y) || x >= width || y >= height) die("move-to needs a point inside the extent: " + line);
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (command == "move") {
      need_pointer();
      double dx = 0, dy = 0;
      if (!(in >> dx >> dy)) die("move needs two numbers: " + line);
      zwlr_virtual_pointer_v1_motion(pointer, now_ms(), wl_fixed_from_double(dx), wl_fixed_from_double(dy));
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (command == "press" || command == "release") {
      need_pointer();
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT,
                                     command == "press" ? WL_POINTER_BUTTON_STATE_PRESSED
                                                        : WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (command == "key") {
      if (keyboard == nullptr) die("the compositor offers no virtual keyboards");
      std::string mods;
      std::uint32_t code = 0;
      if (!(in >> mods >> code) || (mods != "-" && mods != "ctrl")) die("key needs - or ctrl and a code: " + line);
      const std::uint32_t held = mods == "ctrl" ? ctrl_mask : 0;
      // The keyboard's client keeps the modifier state: held around the key, then none.
      if (held != 0) {
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), KEY_LEFTCTRL, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_modifiers(keyboard, held, 0, 0, 0);
      }
      zwp_virtual_keyboard_v1_key(keyboard, now_ms(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
      zwp_virtual_keyboard_v1_key(keyboard, now_ms(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
      if (held != 0) {
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), KEY_LEFTCTRL, WL_KEYBOARD_KEY_STATE_RELEASED);
        zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
      }
    } else if (command == "token") {
      if (g.activation == nullptr) die("the compositor offers no xdg-activation");
      std::string token;
      xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(g.activation);
      xdg_activation_token_v1_add_listener(request, &token_listener, &token);
      xdg_activation_token_v1_commit(request);
      while (token.empty())
        if (wl_display_dispatch(display) < 0) die("the compositor went away");
      xdg_activation_token_v1_destroy(request);
      std::cout << token << std::endl;
      continue;
    } else {
      die("unknown command: " + line);
    }
    sync(display);
    std::cout << "ok" << std::endl;
  }
  if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
  if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
