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
}  // namespace loop_event
using LoopEvent = std::variant<loop_event::Start, loop_event::WakeUp, loop_event::Resized, loop_event::FocusChanged,
                               loop_event::CloseRequested, loop_event::Reopen, ShellEvent>;

// What the loop starts on other threads. The real program wires the relay and the
// updater in; tests put their own in.
struct Services {
  // `asked`: when the page asked for the job; its deadline runs from then.
  std::function<std::string(std::string job, Clock::time_point asked)> run_relay_job;
  std::function<std::string()> probe_bridge;
  std::function<std::string()> manifest_address;
  std::function<bool(std::string address, std::function<bool(update::UpdateOffer)> post)> start_update_check;
  std::function<bool(update::UpdateOffer offer, std::function<bool(update::UpdateOffer)> post_failed,
                     std::function<bool()> post_quit)>
      start_install;
  std::string download_page;
};

struct ShellState {
  Proxy proxy;
  MenuBarState menu_bar;
  bool menu_bar_item = false;  // the tray item exists
  std::string last_window_state;
  std::optional<update::UpdateOffer> offer;
  Clock::time_point next_tick;
  bool focused = true;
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
  void handle_menu_click(const std::string& id);
  void apply_state(MenuBarState state);

  void send_reply(std::uint64_t id, std::string_view value_json);
  void send_event(std::string_view name, std::string_view detail_json);
  void request_exit();

  const ShellState& state() const { return state_; }
  bool exit_requested() const { return exit_requested_; }

 private:
  void handle_shell_event(ShellEvent& event);
  void refresh_window_state();
  std::string current_window_state();
  void title_double_click();
  void minimize();
  void toggle_maximize();
  void start_relay_job(std::uint64_t id, std::string job);
  void start_relay_probe(std::uint64_t id);
  void on_update_offer(update::UpdateOffer offer);
  void on_update_message();
  void create_menu_bar_item();

  Platform& platform_;
  Services services_;
  std::function<Clock::time_point()> now_;
  ShellState state_;
  bool exit_requested_ = false;
  bool unknown_menu_id_logged_ = false;
  // Probes asked while one is under way share its answer, so a probe waits at most one
  // connect time-out, never behind jobs.
  struct Probes {
    std::mutex mutex;
    std::vector<std::uint64_t> waiting;  // ids of the probes the attempt under way answers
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

// Ends the process at once with the message on standard error: the fatal errors of
// startup and of thread creation.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vantel
