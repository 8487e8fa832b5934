#include "platform/gtk/tray.h"

namespace vantel::gtk {

// Not built yet on Linux: the item cannot be made, so the shell keeps trying at each
// state message and nothing is shown.
struct Tray::Item {};

Tray::Tray(Proxy proxy) : proxy_(std::move(proxy)) {}
Tray::~Tray() { delete item_; }
bool Tray::set(const TrayMenu&, const std::string&) { return false; }
void Tray::remove() {}

}  // namespace vantel::gtk
