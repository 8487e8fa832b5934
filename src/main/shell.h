#pragma once
// The event loop's state and its handling of every event, one at a time, on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/worker_pool.h"
#include "main/event_queue.h"
#include "main/ipc.h"
#include "main/platform.h"
#include "main/own_words.h"
#include "main/recovery.h"
#include "relay/relay.h"
#include "update/offer.h"

namespace vantel {

inline constexpr std::chrono::seconds TICK_INTERVAL{15};
// Relay jobs run on at most this many threads at once, each with its own connection
// to the bridge: a few at once keep a slow job from holding up the rest, and more would
// only crowd the bridge, a program on the user's own computer.
inline constexpr std::size_t RELAY_THREADS = 8;
// Jobs that wait for a thread, besides those running. A job's deadline runs from when
// the page asked, so where the bridge is slow the jobs far back would only time out
// in the queue; 64 are eight rounds of the threads, more than a page has cause to keep
// waiting. A job past them answers "busy" at once.
inline constexpr std::size_t RELAY_QUEUE_JOBS = 64;
// Bytes of job text held, waiting and running: two of the longest jobs the relay takes.
// Reading a job costs a small multiple of its text, so the relay's memory stays within
// some hundreds of MiB, whatever the page sends. A job that does not fit answers "busy".
inline constexpr std::size_t RELAY_QUEUE_BYTES = 2 * relay::MAX_JOB_TEXT;

// Events the platform's loop delivers.
namespace loop_event {
struct Start {};
struct WakeUp {};
struct Resized {};
struct FocusChanged { bool focused; };
struct CloseRequested {};
// A later launch asked for the window; with the launching desktop's activation token, if any.
struct Reopen {
  std::string activation_token;
};
// What the web view says of the top frame's documents and its web process.
struct PageCommitted {
  std::string url;
  bool own_page = false;  // the shell's own page
};
struct PageFailed {
  std::string url;
  LoadFailure failure;
  std::string message;  // the web view's words, for the log
  int status = 0;       // the response's status, for LoadFailure::ServerError
};
// A load of the top frame started, or ended (committed or failed) and finished.
struct PageStarted {
  std::string url;
};
struct PageFinished {};
struct WebProcessEnded {
  std::string reason;  // the web view's reason, in words
};
struct Responsiveness { bool responsive; };
// The web process answered the shell's probe (Platform::probe_page).
struct PageAnswered {};
// A dialog the page waits on (a script dialog, the print dialog, a file chooser) opened,
// or one closed.
struct PageDialog { bool open; };
struct NetworkChanged { bool available; };
// The window was mapped on the screen (shown, or brought back).
struct WindowShown {};
// A message posted by the shell's own page.
struct OwnPageMessage { std::string text; };
}  // namespace loop_event
using LoopEvent = std::variant<loop_event::Start, loop_event::WakeUp, loop_event::Resized, loop_event::FocusChanged,
                               loop_event::CloseRequested, loop_event::Reopen, ShellEvent, loop_event::PageCommitted,
                               loop_event::PageFailed, loop_event::WebProcessEnded, loop_event::Responsiveness,
                               loop_event::PageAnswered, loop_event::PageDialog, loop_event::NetworkChanged,
                               loop_event::WindowShown, loop_event::OwnPageMessage, loop_event::PageStarted,
                               loop_event::PageFinished>;

// What the loop starts on other threads. The real program wires the relay and the
// updater in; tests put their own in.
struct Services {
  // `asked`: when the page asked for the job; its deadline runs from then.
  std::function<std::string(std::string job, Clock::time_point asked)> run_relay_job;
  std::function<std::string()> probe_bridge;
  std::function<std::string()> manifest_address;
  std::function<bool(std::string address, std::function<bool(update::UpdateOffer)> post)> start_update_check;
  // post_quit(relaunch): the install is done and the shell must quit; with relaunch the
  // program is started again afterwards (see shell_event::Quit).
  std::function<bool(update::UpdateOffer offer, std::function<bool(update::UpdateOffer)> post_failed,
                     std::function<bool(bool relaunch)> post_quit)>
      start_install;
  // Starts the program again once this process has gone, with its window hidden or shown.
  std::function<void(bool hidden)> relaunch;
  std::string download_page;
  // The app's address, loaded again while its page is away.
  std::string server_url;
  // Chance in [0, 1) for the spread of the waits between loads; a random one when unset.
  std::function<double()> chance;
  // The language of the shell's own page (shell_language of the user's locale).
  Language language = Language::German;
};

// What the tick needs to know of the window: whether the user can see it. The shell's own
// wish to show the window is not in it: a desktop may leave a window minimized that the
// shell asked to show (one that refuses to raise it without a token it was never handed).
// Hiding is the shell's alone, and always done.
struct WindowSight {
  bool visible = true;                    // shown (not hidden)
  bool minimized = false;                 // as the desktop reports it
  bool minimized_reported = true;         // whether the desktop reports that at all
  bool minimize_requested = false;        // see ShellState
};
// True for a window the user cannot see: hidden, minimized by the desktop's report, or,
// where the desktop reports no minimized state, minimized at the shell's own request and
// not given the focus by the desktop since. (The focus it has is no sign: GTK keeps a window
// focused that was minimized on a seat without a keyboard.)
bool out_of_sight(const WindowSight& window);

struct ShellState {
  Proxy proxy;
  MenuBarState menu_bar;
  bool menu_bar_item = false;  // the tray item exists
  std::string last_window_state;
  std::optional<update::UpdateOffer> offer;
  Clock::time_point next_tick;
  bool focused = true;
  // The shell asked the desktop to minimize the window and has not heard that it has the
  // focus again: where the desktop reports no minimized state, the one sign that the user
  // cannot see it. Showing the window does not end it; the focus the desktop gives does.
  bool minimize_requested = false;
};

class Shell {
 public:
  Shell(Platform& platform, Proxy proxy, Services services,
        std::function<Clock::time_point()> now = Clock::now);

  // By value: a reply of megabytes moves on to the page without a copy.
  void handle_event(LoopEvent event);
  void dispatch_page_message(const Ipc& message);

  // Brings the window back from hidden, minimized or behind other apps; the desktop's
  // activation token for the request, when it gave one, goes with the activation.
  void show_window(const std::string& activation_token = "");
  // The window's close button or the page's close control: hidden, or minimized where
  // a hidden window could not be brought back.
  void close_window();
  void open_bot(const std::string& id, const std::string& activation_token = "");
  void handle_menu_click(const std::string& id, const std::string& activation_token = "");
  void apply_state(MenuBarState state);

  void send_reply(std::uint64_t id, std::string_view value_json);
  void send_event(std::string_view name, std::string_view detail_json);
  void request_exit();

  const ShellState& state() const { return state_; }
  const Recovery& recovery() const { return recovery_; }
  bool exit_requested() const { return exit_requested_; }

 private:
  void handle_shell_event(ShellEvent& event);
  void refresh_window_state();
  std::string current_window_state();
  WindowSight window_sight();
  void title_double_click();
  void minimize();
  void toggle_maximize();
  void start_relay_job(std::uint64_t id, std::string job);
  void start_relay_probe(std::uint64_t id);
  void on_update_offer(update::UpdateOffer offer);
  void on_update_message();
  void create_menu_bar_item();
  // Recovery (recovery_steps.cpp).
  void handle_page_event(LoopEvent& event);
  void carry_out(const RecoveryStep& step);
  void own_page_message(const std::string& text);
  Clock::time_point next_wakeup() const;

  Platform& platform_;
  Services services_;
  std::function<Clock::time_point()> now_;
  ShellState state_;
  Recovery recovery_;
  bool exit_requested_ = false;
  bool unknown_menu_id_logged_ = false;
  // Probes asked while one is under way share its answer, so a probe waits at most one
  // connect time-out, never behind jobs.
  struct Probes {
    std::mutex mutex;
    struct Waiting {
      std::uint64_t id;
      std::uint64_t page;  // the app's document that asked (Recovery::page)
    };
    std::vector<Waiting> waiting;  // the probes the attempt under way answers
    bool running = false;
  };
  std::shared_ptr<Probes> probes_ = std::make_shared<Probes>();
  // Last: their workers end before the rest goes.
  WorkerPool relay_workers_{RELAY_THREADS, RELAY_QUEUE_JOBS, RELAY_QUEUE_BYTES};
  WorkerPool probe_worker_{1};
};

// What a title-bar double click does under the user's setting.
enum class DoubleClickAction { Minimize, ToggleMaximize, Nothing };
DoubleClickAction double_click_action(std::string_view setting);

// The buttons the page draws, from a desktop button layout such as "appmenu:minimize,close";
// without a layout, all three on the right.
struct FrameButtons {
  std::vector<std::string> left;
  std::vector<std::string> right;
  bool operator==(const FrameButtons&) const = default;
};
FrameButtons frame_buttons(const std::optional<std::string>& button_layout);

// The window's sizes in logical pixels: the default it opens with and the least it may be
// made. Both are fitted into the screen's work area, so that the whole window shows on a
// small screen or at a large scale (1366x768, or 2560x1440 at a scale of 2).
struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};
struct WindowSizes {
  WindowSize default_size;
  WindowSize minimum;
  bool operator==(const WindowSizes&) const = default;
};
inline constexpr WindowSize WINDOW_DEFAULT_SIZE{1280, 820};
inline constexpr WindowSize WINDOW_MINIMUM_SIZE{720, 560};
// A work area of 0x0 (the display does not say) leaves both as they are.
WindowSizes fit_window_sizes(WindowSize work_area);

// Ends the process at once with the message on standard error: the fatal errors of
// startup and of thread creation.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vantel
