#include "platform/gtk/notifications.h"

namespace vantel::gtk {

// Not built yet on Linux: permission questions are answered "unsupported",
// notifications and the badge are not shown.
struct Notifier::State {};

Notifier::Notifier(Proxy proxy) : proxy_(std::move(proxy)) {}
Notifier::~Notifier() { delete state_; }
void Notifier::query_permission(std::uint64_t id) { proxy_->post(shell_event::Reply{"unsupported", id}); }
void Notifier::ask_permission(std::uint64_t id) { proxy_->post(shell_event::Reply{"unsupported", id}); }
void Notifier::post(const std::string&, const std::string&, const std::string&) {}
void Notifier::set_badge(const std::string&) {}

}  // namespace vantel::gtk
