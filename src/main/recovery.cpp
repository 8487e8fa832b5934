#include "main/recovery.h"

#include <algorithm>
#include <cmath>

#include "common/json_tree.h"
#include "common/text.h"

namespace vantel {

std::chrono::milliseconds retry_delay(int failures, double chance) {
  const int doublings = std::clamp(failures, 1, 32) - 1;
  const double base = std::min(static_cast<double>(RETRY_FIRST.count()) * std::ldexp(1.0, doublings),
                               static_cast<double>(RETRY_CAP.count()));
  chance = std::clamp(chance, 0.0, 1.0);
  const double factor = 1.0 - RETRY_SPREAD + 2.0 * RETRY_SPREAD * chance;
  const auto wait = static_cast<std::chrono::milliseconds::rep>(std::llround(base * factor));
  return std::min(std::chrono::milliseconds(wait), RETRY_CAP);
}

std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return ascii_lower(rest.substr(0, rest.find(']') + 1));
  return ascii_lower(rest.substr(0, rest.find(':')));
}

AppResponse app_response(int status, std::int64_t body_length) {
  if (status >= 500 && status <= 599) return AppResponse::ServerError;
  if (status == 408 || status == 429) return AppResponse::ServerError;
  if (status == 200 && body_length == 0) return AppResponse::Empty;
  return AppResponse::App;
}

bool is_loopback_server(std::string_view url) {
  const std::string host = url_host(url);
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 1;
  for (char c : host) {
    if (c == '.') ++parts;
    else if (c < '0' || c > '9') return false;
  }
  return parts == 4;
}

bool shell_handles_failure(const ShellConfig& config, std::string_view url, LoadFailure failure) {
  return failure != LoadFailure::Stopped && is_under_server(config, url);
}

Recovery::Recovery(ShellConfig config, bool network_available, std::function<double()> chance)
    : config_(std::move(config)),
      loopback_(is_loopback_server(config_.server_url)),
      network_(network_available),
      chance_(std::move(chance)),
      address_(config_.server_url) {}

RecoveryStep Recovery::load_now() {
  loading_ = true;
  next_try_.reset();
  // A page of ours that never became the top document does not stand there.
  if (!shown_committed_) shown_.reset();
  RecoveryStep step;
  step.load = true;
  return step;
}

RecoveryStep Recovery::show(Outage outage, std::string detail) {
  if (shown_ == outage && detail_ == detail) return {};
  shown_ = outage;
  detail_ = std::move(detail);
  shown_committed_ = false;
  RecoveryStep step;
  step.show = outage;
  return step;
}

Outage Recovery::failure_outage() const { return !network_ && !loopback_ ? Outage::Offline : Outage::Unreachable; }

RecoveryStep Recovery::committed(std::string_view url, bool own_page, Clock::time_point) {
  if (own_page) {
    app_page_ = false;
    app_document_ = false;
    const bool asked = shown_.has_value();
    shown_committed_ = true;
    // The shell's page came back without the shell showing it (the history went back or
    // forward to it): what it says is over, and it is never left standing: the app loads.
    if (!asked && !loading_) {
      away_ = true;
      gave_up_ = false;
      return load_now();
    }
    return {};
  }
  shown_.reset();
  loading_ = false;
  load_since_.reset();
  if (!is_under_server(config_, url)) {
    // The app went to another document of its own accord (a data: or blob: page):
    // nothing to recover, but the shell tells that page nothing.
    app_page_ = false;
    app_document_ = false;
    return {};
  }
  app_page_ = true;
  app_document_ = true;
  forget_probes();
  ending_ = false;
  ++page_;
  address_ = std::string(url);
  away_ = false;
  gave_up_ = false;
  failures_ = 0;
  next_try_.reset();
  return {};
}

RecoveryStep Recovery::outage(std::string_view url, Outage outage, std::string detail, Clock::time_point now) {
  loading_ = false;
  app_page_ = false;
  app_document_ = false;
  away_ = true;
  gave_up_ = false;
  address_ = std::string(url);
  // A certificate does not mend itself: trying it again every few seconds only knocks on
  // the same door. It is tried on the user's word, when the network comes back and when
  // the window is shown.
  timed_ = outage != Outage::Certificate;
  RecoveryStep step = show(outage, std::move(detail));
  next_try_.reset();
  if (timed_) {
    ++failures_;
    const auto wait = retry_delay(failures_, chance_());
    next_try_ = now + wait;
    step.next_try = wait;
  }
  return step;
}

RecoveryStep Recovery::load_failed(std::string_view url, LoadFailure failure, Clock::time_point now, int status) {
  const bool bounded = load_since_.has_value();
  load_since_.reset();
  if (!is_under_server(config_, url)) {
    // A load of the app that ended outside the server (a redirect, handed to the browser)
    // while no app document is there leaves nothing in the window: an outage.
    if (bounded && !app_document_ && failure == LoadFailure::Stopped)
      return outage(address_, Outage::LeftServer, std::string(url), now);
    return {};
  }
  switch (failure) {
    case LoadFailure::Stopped:
      // Called off. When it was the shell's own try, the next one comes as it would have.
      if (loading_ && away_) {
        loading_ = false;
        if (!gave_up_ && timed_) next_try_ = now + retry_delay(std::max(failures_, 1), chance_());
      }
      return {};
    case LoadFailure::Failed: return outage(url, failure_outage(), {}, now);
    case LoadFailure::Certificate: return outage(url, Outage::Certificate, url_host(url), now);
    case LoadFailure::ServerError: return outage(url, Outage::ServerError, std::to_string(status), now);
    case LoadFailure::Empty: return outage(url, Outage::Empty, {}, now);
  }
  return {};
}

RecoveryStep Recovery::load_started(std::string_view url, Clock::time_point now) {
  if (is_under_server(config_, url)) {
    load_since_ = now;
    load_url_ = std::string(url);
  } else {
    load_since_.reset();
  }
  return {};
}

RecoveryStep Recovery::load_finished(Clock::time_point) {
  load_since_.reset();
  return {};
}

RecoveryStep Recovery::web_process_ended(Clock::time_point now) {
  loading_ = false;
  app_page_ = false;
  app_document_ = false;
  load_since_.reset();
  ++page_;
  away_ = true;
  forget_probes();
  ending_ = false;
  dialogs_ = 0;    // its dialogs went with it
  shown_.reset();  // whatever the view showed went with the process
  next_try_.reset();
  while (!crash_reloads_.empty() && crash_reloads_.front() <= now - CRASH_SPAN) crash_reloads_.pop_front();
  if (static_cast<int>(crash_reloads_.size()) < CRASH_RELOADS) {
    crash_reloads_.push_back(now);
    gave_up_ = false;
    return load_now();
  }
  gave_up_ = true;
  RecoveryStep step = show(Outage::Stopped);
  step.gave_up = true;
  return step;
}

void Recovery::forget_probes() {
  probe_since_.reset();
  misses_ = 0;
  heard_.reset();
}

RecoveryStep Recovery::probe_now(Clock::time_point now) {
  RecoveryStep step;
  if (!app_page_ || ending_ || dialogs_ > 0 || probe_since_) return step;
  probe_since_ = now;
  misses_ = 0;
  step.probe = true;
  return step;
}

RecoveryStep Recovery::responsiveness(bool responsive, Clock::time_point now) {
  // Input waits and the process has not taken it: ask now rather than at the next tick.
  if (!responsive) return probe_now(now);
  return {};
}

RecoveryStep Recovery::dialog(bool open, Clock::time_point now) {
  if (open) {
    ++dialogs_;
  } else if (dialogs_ > 0 && --dialogs_ == 0 && probe_since_) {
    // The page runs again: the probe out gets a whole wait from now.
    probe_since_ = now;
    misses_ = 0;
  }
  return {};
}

RecoveryStep Recovery::tick(Clock::time_point now) {
  if (heard_ && now < *heard_ + PROBE_QUIET) return {};
  return probe_now(now);
}

RecoveryStep Recovery::answered(Clock::time_point now) {
  probe_since_.reset();
  misses_ = 0;
  heard_ = now;
  return {};
}

RecoveryStep Recovery::network(bool available, Clock::time_point) {
  const bool was = network_;
  network_ = available;
  if (available && !was) {
    // Back: whatever failed while it was gone may work now, and at once.
    failures_ = 0;
    if (away_ && !gave_up_ && !loading_) return load_now();
  } else if (!available && was && away_ && !loading_ && shown_ == Outage::Unreachable && !loopback_) {
    return show(Outage::Offline);
  }
  return {};
}

RecoveryStep Recovery::window_shown(Clock::time_point) {
  if (away_ && !gave_up_ && !loading_) return load_now();
  return {};
}

RecoveryStep Recovery::try_again(Clock::time_point) {
  // Whenever the shell's page stands, its button loads the app.
  if (loading_ || (!away_ && app_page_)) return {};
  away_ = true;
  gave_up_ = false;
  return load_now();
}

RecoveryStep Recovery::due(Clock::time_point now) {
  RecoveryStep step;
  if (probe_since_ && dialogs_ == 0 && now >= *probe_since_ + PROBE_WAIT) {
    if (++misses_ >= HANG_MISSES) {
      forget_probes();  // once: the process's end is reported on its own
      ending_ = true;   // and no more probes of it
      step.end_web_process = true;
    } else {
      probe_since_ = now;  // missed: the next probe, whose wait starts now
      step.probe = true;
    }
  }
  if (load_since_ && now >= *load_since_ + LOAD_LIMIT) {
    const RecoveryStep failed = outage(load_url_, Outage::NoAnswer, {}, now);
    load_since_.reset();
    step.stop_load = true;
    step.show = failed.show;
    step.next_try = failed.next_try;
  }
  if (next_try_ && now >= *next_try_) {
    next_try_.reset();
    if (away_ && !gave_up_ && !loading_) step.load = load_now().load;
  }
  return step;
}

std::optional<Clock::time_point> Recovery::deadline() const {
  std::optional<Clock::time_point> at;
  if (next_try_ && away_ && !gave_up_ && !loading_) at = next_try_;
  if (probe_since_ && dialogs_ == 0) {
    const auto missed = *probe_since_ + PROBE_WAIT;
    if (!at || missed < *at) at = missed;
  }
  if (load_since_ && (!at || *load_since_ + LOAD_LIMIT < *at)) at = *load_since_ + LOAD_LIMIT;
  return at;
}

std::optional<OwnPageRequest> decode_own_page_message(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object() || value->members.size() != 1) return std::nullopt;
  const json::Value* type = value->find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string& t = type->s;
  if (t == "drag_window") return OwnPageRequest::DragWindow;
  if (t == "title_double_click") return OwnPageRequest::TitleDoubleClick;
  if (t == "minimize") return OwnPageRequest::Minimize;
  if (t == "toggle_maximize") return OwnPageRequest::ToggleMaximize;
  if (t == "close_window") return OwnPageRequest::CloseWindow;
  if (t == "quit") return OwnPageRequest::Quit;
  if (t == "try_again") return OwnPageRequest::TryAgain;
  return std::nullopt;
}

}  // namespace vantel
