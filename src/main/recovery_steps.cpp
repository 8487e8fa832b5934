// The shell's side of Recovery: what the web view and the desktop report goes in, the
// steps it decides come out as platform operations, and the shell's own page is heard.
#include <cstdio>

#include "common/file_io.h"
#include "common/overloaded.h"
#include "main/shell.h"

namespace vantel {

namespace {

void log_line(const std::string& text) {
  // Whatever stdio still holds for stderr goes out first, so that it lands ahead of this line.
  std::fflush(stderr);
  write_error_line("vantel: ", text);
}

std::string seconds_text(std::chrono::milliseconds wait) {
  char out[32];
  // One decimal: 2500 ms reads "2.5 s", and 40 ms reads "0.0 s". snprintf cuts at the buffer's
  // size rather than writing past it.
  std::snprintf(out, sizeof out, "%.1f s", static_cast<double>(wait.count()) / 1000.0);
  return out;
}

}  // namespace

// The earlier of two deadlines, so one platform timer serves both: with the tick 15 s away and a
// recovery deadline in 4 s, the loop wakes in 4 s. Without a recovery deadline the tick alone
// counts. handle_event compares the value before and after an event and sets the timer again only
// when it moved.
Clock::time_point Shell::next_wakeup() const {
  const auto recovery = recovery_.deadline();
  return recovery && *recovery < state_.next_tick ? *recovery : state_.next_tick;
}

// The fields are independent: one step may ask for several operations, and an empty one does
// nothing. They run in a fixed order, with the load last, after any stop and after the shell's own
// page. The address is read from recovery_ here, so the step must be carried out before recovery_
// is told of anything further.
void Shell::carry_out(const RecoveryStep& step) {
  if (step.end_web_process) {
    log_line("the page's web process has not answered for " + std::to_string(HANG_SILENCE.count()) +
             " s: ending it");
    platform_.end_web_process();
  }
  if (step.probe) platform_.probe_page();
  if (step.stop_load) {
    log_line("the load of " + recovery_.address() + " has not committed in " + std::to_string(LOAD_LIMIT.count()) +
             " s: stopping it");
    platform_.stop_loading();
  }
  if (step.show) {
    // The page's words, on standard error too: what the user reads, for the log.
    log_line("the shell's page: " + own_page_headline(*step.show, recovery_.outage_detail(), services_.language));
    platform_.show_own_page(
        own_page_html(*step.show, recovery_.address(), recovery_.outage_detail(), services_.language));
  }
  if (step.load) platform_.load_page(recovery_.address());
}

// Runs before handle_event's own visit of the same event, so handlers here must leave the event
// whole: a Reply's value, for one, is moved out only there. One clock reading serves the whole
// event.
void Shell::handle_page_event(LoopEvent& event) {
  const auto now = now_();
  std::visit(
      overloaded{
          [&](const loop_event::PageCommitted& e) { carry_out(recovery_.committed(e.url, e.own_page, now)); },
          [&](const loop_event::PageFailed& e) {
            // Decided before anything is logged, since the line tells the outcome: a wait in
            // next_try, or a page shown with no timed retry. A step with neither logs nothing.
            const RecoveryStep step = recovery_.load_failed(e.url, e.failure, now, e.status);
            if (step.next_try)
              log_line("cannot load " + e.url + ": " + e.message + "; trying again in " + seconds_text(*step.next_try));
            else if (step.show)
              log_line("cannot load " + e.url + ": " + e.message +
                       "; trying again on the user's word, when the network comes back or the window is shown");
            carry_out(step);
          },
          [&](const loop_event::PageStarted& e) { carry_out(recovery_.load_started(e.url, now)); },
          [&](const loop_event::PageFinished&) { carry_out(recovery_.load_finished(now)); },
          [&](const loop_event::WebProcessEnded& e) {
            const RecoveryStep step = recovery_.web_process_ended(now);
            if (step.gave_up)
              log_line("the page's web process ended (" + e.reason + ") after " + std::to_string(CRASH_RELOADS) +
                       " reloads within " + std::to_string(CRASH_SPAN.count()) +
                       " minutes: not loading the page again by itself");
            else
              log_line("the page's web process ended (" + e.reason + "): loading " + recovery_.address() + " again");
            carry_out(step);
          },
          [&](const loop_event::Responsiveness& e) { carry_out(recovery_.responsiveness(e.responsive, now)); },
          [&](const loop_event::NetworkChanged& e) { carry_out(recovery_.network(e.available, now)); },
          [&](const loop_event::WindowShown&) { carry_out(recovery_.window_shown(now)); },
          // The window coming to the front is the user looking at it: a good moment to try.
          [&](const loop_event::FocusChanged& e) {
            // Losing the focus asks nothing of the recovery.
            if (e.focused) carry_out(recovery_.window_shown(now));
          },
          [&](const loop_event::WakeUp&) {
            carry_out(recovery_.due(now));
            // next_tick still holds the old deadline here, because handle_event moves it on only
            // in its later visit; moved first, this test would fail and the recovery would miss
            // its tick. A wake-up for a recovery deadline alone stops after due().
            if (now >= state_.next_tick) carry_out(recovery_.tick(now));  // the tick itself follows
          },
          [&](const loop_event::PageAnswered&) { carry_out(recovery_.answered(now)); },
          [&](const loop_event::PageDialog& e) { carry_out(recovery_.dialog(e.open, now)); },
          // A message of the app's page: its web process runs, as good as a probe's answer.
          [&](const ShellEvent& e) {
            // The other shell events, such as tray clicks and relay replies, don't come from the
            // page and prove nothing about its process.
            if (std::holds_alternative<shell_event::PageMessage>(e)) carry_out(recovery_.answered(now));
          },
          [&](const loop_event::OwnPageMessage& e) { own_page_message(e.text); },
          [&](const auto&) {},
      },
      event);
}

// Text that does not decode is dropped. Unlike a message of the app's page, one from here does not
// count as a probe's answer, and nothing is sent back.
void Shell::own_page_message(const std::string& text) {
  const auto request = decode_own_page_message(text);
  if (!request) return;
  switch (*request) {
    case OwnPageRequest::DragWindow: platform_.window_begin_move(); return;
    case OwnPageRequest::TitleDoubleClick: title_double_click(); return;
    case OwnPageRequest::Minimize: minimize(); return;
    case OwnPageRequest::ToggleMaximize: toggle_maximize(); return;
    case OwnPageRequest::CloseWindow: close_window(); return;
    case OwnPageRequest::Quit: request_exit(); return;
    // The one request that goes through the recovery, which decides whether and what to load; the
    // others act on the window or the loop directly.
    case OwnPageRequest::TryAgain: carry_out(recovery_.try_again(now_())); return;
  }
}

}  // namespace vantel
