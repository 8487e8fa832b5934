#include "main/shell.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "common/file_io.h"
#include "common/json_text.h"
#include "common/overloaded.h"
#include "download/download_failure.h"
#include "main/page_text.h"
#include "notify/badge.h"
#include "tray/menu_command.h"

namespace vantel {

void fatal(std::string_view message) {
  std::fflush(stderr);
  write_error_line("", message);
  // Other threads may be running; leave without running static destructors under them.
  std::_Exit(70);
}

namespace {

std::function<double()> random_chance() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

Shell::Shell(Platform& platform, Proxy proxy, Services services, std::function<Clock::time_point()> now)
    : platform_(platform),
      services_(std::move(services)),
      now_(std::move(now)),
      recovery_(ShellConfig{services_.server_url}, platform.network_available(),
                services_.chance ? services_.chance : random_chance()) {
  state_.proxy = std::move(proxy);
  state_.next_tick = now_() + TICK_INTERVAL;
}

void Shell::handle_event(LoopEvent event) {
  if (exit_requested_) return;
  const Clock::time_point wakeup = next_wakeup();
  platform_.set_wakeup(wakeup);
  handle_page_event(event);
  std::visit(overloaded{
                 [&](const loop_event::Start&) {
                   // A window started hidden has no focus until it is shown.
                   state_.focused = platform_.window_visible();
                   create_menu_bar_item();
                   if (services_.start_update_check && services_.manifest_address) {
                     Proxy proxy = state_.proxy;
                     const bool started = services_.start_update_check(
                         services_.manifest_address(),
                         [proxy](update::UpdateOffer offer) { return proxy->post(shell_event::Update{std::move(offer)}); });
                     if (!started) fatal("failed to spawn thread");
                   }
                 },
                 [&](const loop_event::WakeUp&) {
                   const auto now = now_();
                   if (now < state_.next_tick) return;  // early wake-up: the deadline stands
                   state_.next_tick = now + TICK_INTERVAL;
                   if (out_of_sight(window_sight())) send_event("vantel:tick", "null");
                 },
                 [&](const loop_event::Resized&) { refresh_window_state(); },
                 [&](const loop_event::FocusChanged& e) {
                   state_.focused = e.focused;
                   // Focus comes only to a window the user can see: a minimize asked for
                   // before has been undone by the desktop.
                   if (e.focused) state_.minimize_requested = false;
                   refresh_window_state();
                 },
                 [&](const loop_event::CloseRequested&) { close_window(); },
                 [&](const loop_event::Reopen& e) { show_window(e.activation_token); },
                 [&](ShellEvent& e) { handle_shell_event(e); },
                 [&](const auto&) {},  // the page's own events: handle_page_event
             },
             event);
  // The tick or the recovery may have moved the next wake-up.
  if (!exit_requested_ && next_wakeup() != wakeup) platform_.set_wakeup(next_wakeup());
}

void Shell::handle_shell_event(ShellEvent& event) {
  std::visit(overloaded{
                 [&](const shell_event::PageMessage& m) {
                   auto decoded = decode_message(m.text);
                   if (decoded) dispatch_page_message(*decoded);
                 },
                 [&](const shell_event::Menu& m) { handle_menu_click(m.id, m.activation_token); },
                 [&](const shell_event::OpenBot& m) { open_bot(m.id, m.activation_token); },
                 [&](shell_event::Reply& r) {
                   // The document that asked is gone: the page there now never asked.
                   if (!recovery_.app_page() || (r.page && *r.page != recovery_.page())) return;
                   platform_.reply_to_page(r.id, std::move(r.value), false);
                 },
                 [&](const shell_event::Update& u) { on_update_offer(u.offer); },
                 [&](const shell_event::Quit& q) {
                   if (q.relaunch && services_.relaunch) services_.relaunch(!platform_.window_visible());
                   request_exit();
                 },
                 [&](const shell_event::Download& d) {
                   if (recovery_.app_page()) platform_.evaluate_script(download_script(d.url));
                 },
                 [&](const shell_event::DownloadFailed& f) {
                   // Told whatever the page shows: the user asked for the file.
                   std::fputs(download::failure_line(f.file, f.folder, f.cause).c_str(), stderr);
                   const download::FailureNotice notice = download::failure_notice(f.file, f.cause);
                   platform_.post_notice(notice.title, notice.body);
                 },
             },
             event);
}

// UpdateState and WindowState are answered at once. Permission and relay requests are answered
// later by a Reply event with the same id, so replies need not come in the order of the requests.
void Shell::dispatch_page_message(const Ipc& message) {
  std::visit(overloaded{
                 [&](const ipc::Permission& m) { platform_.query_permission(m.id); },
                 [&](const ipc::RequestPermission& m) { platform_.ask_permission(m.id); },
                 [&](const ipc::Notify& m) { platform_.post_notification(m.title, m.body, m.bot); },
                 [&](const ipc::State& m) { apply_state(m.state); },
                 [&](const ipc::Quit&) { request_exit(); },
                 [&](const ipc::UpdateState& m) { send_reply(m.id, update::stored_offer_json(state_.offer)); },
                 [&](const ipc::Update&) { on_update_message(); },
                 [&](const ipc::DragWindow&) { platform_.window_begin_move(); },
                 [&](const ipc::Minimize&) { minimize(); },
                 [&](const ipc::ToggleMaximize&) { toggle_maximize(); },
                 [&](const ipc::CloseWindow&) { close_window(); },
                 [&](const ipc::TitleDoubleClick&) { title_double_click(); },
                 [&](const ipc::WindowState& m) { send_reply(m.id, current_window_state()); },
                 [&](const ipc::RelayProbe& m) { start_relay_probe(m.id); },
                 [&](const ipc::Relay& m) { start_relay_job(m.id, m.job); },
             },
             message);
}

// Only the app's page hears from the shell; while it is away, what it would have been
// told is dropped (the shell's own page, or a blank view, has nobody to tell).
void Shell::send_reply(std::uint64_t id, std::string_view value_json) {
  if (!recovery_.app_page()) return;
  platform_.reply_to_page(id, std::string(value_json), true);
}

void Shell::send_event(std::string_view name, std::string_view detail_json) {
  if (!recovery_.app_page()) return;
  platform_.event_to_page(name, std::string(detail_json));
}

// The page, the menu and the updater can each ask to quit; the flag makes the loop end just once.
void Shell::request_exit() {
  if (exit_requested_) return;
  exit_requested_ = true;
  platform_.exit_loop(0);
}

void Shell::close_window() {
  // Closing keeps the app running. A hidden window comes back only through the tray item
  // (or the Dock); where nothing could bring it back, it is minimized instead and stays
  // in the task switcher and the dock.
  if (state_.menu_bar_item && platform_.hidden_window_reachable())
    platform_.window_hide();
  else
    minimize();
}

// The window is shown before the page is told which bot to open.
void Shell::open_bot(const std::string& id, const std::string& activation_token) {
  show_window(activation_token);
  send_event("vantel:open-bot", json_string(id));
}

void Shell::handle_menu_click(const std::string& id, const std::string& activation_token) {
  auto command = parse_menu_id(id);
  if (!command) {
    // No entry of ours has such an id: a fault in making the menu, said once rather than on every click.
    if (!unknown_menu_id_logged_) write_error_line("vantel: ignoring a click: ", command.error());
    unknown_menu_id_logged_ = true;
    return;
  }
  switch (command->action) {
    case MenuAction::Notifications:
      // The check item has flipped its own mark already; the tray keeps it.
      state_.menu_bar.notifications = !state_.menu_bar.notifications;
      send_event("vantel:notifications", state_.menu_bar.notifications ? "true" : "false");
      return;
    case MenuAction::Settings:
      show_window(activation_token);
      send_event("vantel:open-settings", "null");
      return;
    case MenuAction::Open:
      show_window(activation_token);
      return;
    case MenuAction::Quit:
      request_exit();
      return;
    case MenuAction::OpenBot:
      open_bot(command->bot, activation_token);
      return;
  }
}

// Serves both to make the item and to refresh it. When tray_set() fails, menu_bar_item turns
// false: close_window() then minimizes instead of hiding, and the next State message that wants a
// tray tries again.
void Shell::create_menu_bar_item() {
  state_.menu_bar_item = platform_.tray_set(build_bot_menu(state_.menu_bar.bots, state_.menu_bar.notifications),
                                            tray_title(state_.menu_bar.badge));
}

void Shell::apply_state(MenuBarState state) {
  // Must be compared before the move below overwrites the old state.
  const bool changed = menu_bar_changed(state_.menu_bar, state);
  state_.menu_bar = std::move(state);
  if (state_.menu_bar.tray) {
    // An absent item is made even when nothing changed; a present one is left alone unless the
    // menu changed.
    if (!state_.menu_bar_item || changed) create_menu_bar_item();
  } else if (state_.menu_bar_item) {
    platform_.tray_remove();
    state_.menu_bar_item = false;
  }
  platform_.set_badge(notify::launcher_badge(state_.menu_bar.badge, state_.menu_bar.show_badge));
}

void Shell::start_relay_job(std::uint64_t id, std::string job) {
  if (!services_.run_relay_job) return;
  // Answered at once, held nowhere: a text no job may be, and a job the queue has no
  // room for.
  if (job.size() > relay::MAX_JOB_TEXT) {
    platform_.reply_to_page(id, relay::failure_result(relay::RelayFailure::Job), false);
    return;
  }
  const Clock::time_point asked = now_();
  Proxy proxy = state_.proxy;
  auto run = services_.run_relay_job;
  const std::uint64_t page = recovery_.page();
  const std::size_t bytes = job.size();
  const auto queued = relay_workers_.submit(
      [proxy, run, id, page, asked, job = std::move(job)]() mutable {
        std::string result = run(std::move(job), asked);
        proxy->post(shell_event::Reply{std::move(result), id, page});
      },
      bytes);
  if (queued == WorkerPool::Submitted::Full)
    platform_.reply_to_page(id, relay::failure_result(relay::RelayFailure::Busy), false);
  if (queued == WorkerPool::Submitted::NoThread) fatal("failed to spawn thread");
}

void Shell::start_relay_probe(std::uint64_t id) {
  if (!services_.probe_bridge) return;
  {
    std::lock_guard lock(probes_->mutex);
    probes_->waiting.push_back({id, recovery_.page()});
    if (probes_->running) return;  // the attempt under way answers this one too
    probes_->running = true;
  }
  Proxy proxy = state_.proxy;
  auto probe = services_.probe_bridge;
  std::shared_ptr<Probes> probes = probes_;
  const auto queued = probe_worker_.submit([proxy, probe, probes] {
    const std::string answer = probe();
    std::vector<Probes::Waiting> waiting;
    {
      std::lock_guard lock(probes->mutex);
      waiting.swap(probes->waiting);
      probes->running = false;
    }
    for (const Probes::Waiting& w : waiting) proxy->post(shell_event::Reply{answer, w.id, w.page});
  });
  if (queued != WorkerPool::Submitted::Queued) fatal("failed to spawn thread");
}

// Offers arrive here from the update check and from a failed install. When accept_offer() refuses
// one, the page hears nothing; when it accepts, state_.offer must hold a value, as it is
// dereferenced next.
void Shell::on_update_offer(update::UpdateOffer offer) {
  if (!update::accept_offer(state_.offer, std::move(offer))) return;
  send_event("vantel:update", update::offer_json(*state_.offer));
}

void Shell::on_update_message() {
  switch (update::on_update_message(state_.offer)) {
    case update::UpdateAction::Nothing:
      return;
    case update::UpdateAction::OpenDownloadPage:
      platform_.open_url(services_.download_page);
      return;
    case update::UpdateAction::StartInstall: {
      send_event("vantel:update", update::offer_json(*state_.offer));
      if (!services_.start_install) return;
      Proxy proxy = state_.proxy;
      const bool started = services_.start_install(
          *state_.offer,
          [proxy](update::UpdateOffer failed) { return proxy->post(shell_event::Update{std::move(failed)}); },
          [proxy](bool relaunch) { return proxy->post(shell_event::Quit{relaunch}); });
      if (!started) fatal("failed to spawn thread");
      return;
    }
  }
}

}  // namespace vantel
