#pragma once
// What the shell does while the app's page is not there: the server cannot be reached,
// the computer is offline, the web process crashed or hangs. Recovery decides when to
// load the app's page again and when to show the shell's own page instead; the shell
// carries its steps out. Pure: time comes in as arguments, chance through a function.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/config.h"
#include "main/platform.h"

namespace vantel {

// The first wait after a failed load, doubled after each further failure up to the cap.
inline constexpr std::chrono::milliseconds RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds RETRY_CAP{30000};
// Each wait is the doubled one times a factor in [1 - spread, 1 + spread), never above the cap.
inline constexpr double RETRY_SPREAD = 0.2;
// At most this many automatic reloads after the web process ended, in any such span.
inline constexpr int CRASH_RELOADS = 3;
inline constexpr std::chrono::minutes CRASH_SPAN{5};
// A top-frame load of the app that has not committed this long after it started is
// stopped and counts as failed: a server that takes the connection and never answers.
inline constexpr std::chrono::seconds LOAD_LIMIT{30};
// The hang rule. At a tick the shell probes the app's page (asks its web process for an
// answer it gives once its main thread is free) unless the page was heard from within
// PROBE_QUIET. A probe not answered within PROBE_WAIT is missed, and another follows it;
// HANG_MISSES missed in a row, PROBE_WAIT * HANG_MISSES without a word from the page, end
// its web process. So a page that loops while nobody touches it (or while the window is
// hidden) is ended, and honest work of up to that long never is. WebKit's own report that
// the process is unresponsive (it looks only while input waits for the page) has the
// shell probe at once; by itself it ends nothing. While the page waits for the user (a
// script dialog, the print dialog or a file chooser is open) it is not hung: no probe is
// judged, and one still out starts its wait again when the last of them closes.
inline constexpr std::chrono::seconds PROBE_WAIT{15};
inline constexpr int HANG_MISSES = 2;
inline constexpr std::chrono::seconds HANG_SILENCE = PROBE_WAIT * HANG_MISSES;
inline constexpr std::chrono::seconds PROBE_QUIET{10};

// The wait before the next load after `failures` failed ones in a row (1 for the first),
// with `chance` in [0, 1) choosing the place within the spread.
std::chrono::milliseconds retry_delay(int failures, double chance);

// Whether the server URL's host is this computer (localhost, 127.x.x.x, [::1]): it is
// reachable with the network down, so "offline" is never the reason it failed.
bool is_loopback_server(std::string_view server_url);

// How a load of the top frame failed, as the web view said.
enum class LoadFailure {
  Stopped,      // called off: by the shell's own rules (a download, an address handed to the browser) or a newer load
  Failed,       // no connection, no name, a broken transfer
  Certificate,  // the server's certificate is not trusted (self-signed, expired, another host's)
  ServerError,  // the server answered with a status that says it is not there (PageFailed's status)
  Empty,        // the server answered with an empty document
};

// Whether the top frame's response for one of the app's addresses is the app, or an
// outage to recover from like a refused connection. A 5xx is the usual face of a server
// being deployed or restarted behind a proxy; 408 and 429 say "not now"; a 200 whose body
// had no byte shows nothing and never will. `body_length` is the body's length once it has
// all come, -1 before (a header's length is no proof: a body without one, chunked or up
// to the connection's end, is reported as 0 by the engine until it has come).
enum class AppResponse { App, ServerError, Empty };
AppResponse app_response(int status, std::int64_t body_length);

// Whether a failed top-frame load is the shell's to handle: one of the app's addresses
// that failed by itself. The web view's own error page is then never shown.
bool shell_handles_failure(const ShellConfig& config, std::string_view url, LoadFailure failure);

// Why the shell's page is shown.
enum class Outage {
  Unreachable,  // the server did not answer
  Offline,      // the computer has no network
  Stopped,      // the app's web process ended too often: the app stopped working
  ServerError,  // the server answered with an error status (the detail: the status)
  NoAnswer,     // the server took the connection but sent nothing within LOAD_LIMIT
  Empty,        // the server sent an empty document
  LeftServer,   // the first load ended at an address outside the server (the detail: that address)
  Certificate,  // the server's certificate is not trusted (the detail: the host); tried only on request
};

// What the shell does now.
struct RecoveryStep {
  bool load = false;                 // load Recovery::address() in the web view
  std::optional<Outage> show;        // show the shell's page with this reason
  bool end_web_process = false;      // the web process hangs: end it (it then reports as ended)
  bool probe = false;                // ask the page's web process for an answer (Recovery::answered)
  std::optional<std::chrono::milliseconds> next_try;  // the wait before the next load, after a failure
  bool gave_up = false;              // the web process ended once too often: no more automatic loads
  bool stop_load = false;            // the top frame's load has gone on too long: stop it
  bool operator==(const RecoveryStep&) const = default;
};

class Recovery {
 public:
  // The web view starts loading `address` (the server URL) when the shell starts.
  Recovery(ShellConfig config, bool network_available, std::function<double()> chance);

  // What the web view reports.
  // A document of the top frame is now shown: the app's (an address under the server),
  // the shell's own page, or another.
  RecoveryStep committed(std::string_view url, bool own_page, Clock::time_point now);
  // `status` is the response's, for a ServerError.
  RecoveryStep load_failed(std::string_view url, LoadFailure failure, Clock::time_point now, int status = 0);
  // A load of the top frame started (by the shell, the page or the user): one of the app's
  // addresses is bounded by LOAD_LIMIT until it commits, fails or finishes.
  RecoveryStep load_started(std::string_view url, Clock::time_point now);
  RecoveryStep load_finished(Clock::time_point now);
  RecoveryStep web_process_ended(Clock::time_point now);
  RecoveryStep responsiveness(bool responsive, Clock::time_point now);
  // A dialog the page waits on opened (a script dialog, the print dialog, a file
  // chooser), or one closed.
  RecoveryStep dialog(bool open, Clock::time_point now);
  // The shell's tick: a probe of the app's page, unless one is still out or the page was
  // heard from lately.
  RecoveryStep tick(Clock::time_point now);
  // The web process answered the probe, or the app's page sent a message.
  RecoveryStep answered(Clock::time_point now);
  // What the desktop reports.
  RecoveryStep network(bool available, Clock::time_point now);
  RecoveryStep window_shown(Clock::time_point now);
  // The shell's page asks ("Try again", or Enter).
  RecoveryStep try_again(Clock::time_point now);
  // The deadline has come (or any later time).
  RecoveryStep due(Clock::time_point now);

  // When due() has something to do, if ever.
  std::optional<Clock::time_point> deadline() const;

  // The top document is the app's page (it is, or is being loaded at the start): the
  // only document the shell's replies and events go to.
  bool app_page() const { return app_page_; }
  // Counts the app's documents: a new one at each commit of an app address and at each
  // end of the web process. A reply for a request of an earlier document is dropped.
  std::uint64_t page() const { return page_; }
  // The address the shell loads: the app's last shown address, or the one that failed.
  const std::string& address() const { return address_; }
  // A load the shell started has not committed or failed yet.
  bool loading() const { return loading_; }
  // What the shell's page names besides its reason: the status, the host, the outside address.
  const std::string& outage_detail() const { return detail_; }

 private:
  RecoveryStep load_now();
  RecoveryStep show(Outage outage, std::string detail = {});
  RecoveryStep outage(std::string_view url, Outage outage, std::string detail, Clock::time_point now);
  Outage failure_outage() const;

  ShellConfig config_;
  bool loopback_;
  bool network_;
  std::function<double()> chance_;
  std::string address_;
  bool app_page_ = true;
  std::uint64_t page_ = 0;
  bool loading_ = true;
  bool away_ = false;
  bool gave_up_ = false;
  int failures_ = 0;
  std::optional<Clock::time_point> next_try_;
  std::optional<Outage> shown_;  // what the shell's page shows (or is about to)
  std::string detail_;            // and what it names
  bool timed_ = true;             // the outage is tried again after the waits (not a certificate's)
  bool app_document_ = false;     // an app document committed and is the top document
  std::optional<Clock::time_point> load_since_;  // a top-frame load of the app is under way
  std::string load_url_;                         // and its address
  bool shown_committed_ = false;  // and it is the top document now
  std::deque<Clock::time_point> crash_reloads_;
  // The hang rule: since when the probe out has waited, how many in a row were missed,
  // the dialogs open, when the page was last heard from.
  RecoveryStep probe_now(Clock::time_point now);
  void forget_probes();
  std::optional<Clock::time_point> probe_since_;
  int misses_ = 0;
  int dialogs_ = 0;
  std::optional<Clock::time_point> heard_;
  bool ending_ = false;  // the shell ended the web process; its end is not reported yet
};

// The host of an address ("https://user@app.test:8443/x" -> "app.test", "[::1]" kept in brackets).
std::string url_host(std::string_view url);

// A message of the shell's own page; it may ask for nothing else.
enum class OwnPageRequest { DragWindow, TitleDoubleClick, Minimize, ToggleMaximize, CloseWindow, Quit, TryAgain };
std::optional<OwnPageRequest> decode_own_page_message(std::string_view text);

}  // namespace vantel
