// While the app's page is away: what WebKit and GIO say about the top frame's loads, the
// web process and the network goes to the shell as events; the shell's own page is
// served from memory under an address of its own; and the process can end while an
// engine dialog (print) runs a main loop inside the shell's.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/gtk/gtk_platform.h"

namespace vantel::gtk {

namespace {

// The scheme of the shell's own page. Each showing gets a fresh address; the handler
// serves only the current one, so no page can load it, or pass itself off as it.
constexpr const char* OWN_SCHEME = "vantel-shell";

LoadFailure failure_kind(const GError* error) {
  if (error == nullptr) return LoadFailure::Failed;
  // Loads called off: by a newer load, by the policy (a download, an address handed to
  // the browser), or by the engine's own handlers.
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
    return LoadFailure::Stopped;
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR) return LoadFailure::Stopped;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return LoadFailure::Stopped;
  return LoadFailure::Failed;
}

// The certificate's faults, for the log.
std::string certificate_text(GTlsCertificateFlags errors) {
  static constexpr std::pair<GTlsCertificateFlags, const char*> FAULTS[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "signed by an unknown authority"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "made for another host"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not valid yet"},
      {G_TLS_CERTIFICATE_EXPIRED, "expired"},
      {G_TLS_CERTIFICATE_REVOKED, "revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "of an insecure kind"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "not usable"},
  };
  std::string faults;
  for (const auto& [flag, text] : FAULTS) {
    if ((errors & flag) == 0) continue;
    faults += faults.empty() ? "" : ", ";
    faults += text;
  }
  return "the server's certificate is not trusted (" + (faults.empty() ? std::string("not usable") : faults) + ")";
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the shell";
  }
  return "ended";
}

}  // namespace

void GtkPlatform::install_recovery() {
  WebKitWebContext* context = webkit_web_view_get_context(web_view_);
  webkit_web_context_register_uri_scheme(
      context, OWN_SCHEME,
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkPlatform*>(self)->serve_own_page(request); },
      this, nullptr);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     static_cast<GtkPlatform*>(self)->on_load_changed(e);
                   }),
                   this);
  // A certificate the system does not trust fails the load, always: the shell never
  // makes an exception for one.
  webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context),
                                                    WEBKIT_TLS_ERRORS_POLICY_FAIL);
  g_signal_connect(web_view_, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView*, const char* uri, GTlsCertificate*, GTlsCertificateFlags errors,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkPlatform*>(self)->on_tls_errors(uri, errors);
                   }),
                   this);
  // WebKitGTK 2.50 does nothing of its own when the web process ends: the view stays
  // as it was, frozen, or blank.
  g_signal_connect(web_view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer self) {
                     static_cast<GtkPlatform*>(self)->on_web_process_terminated(r);
                   }),
                   this);
  g_signal_connect(web_view_, "notify::is-web-process-responsive",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<GtkPlatform*>(self)->on_responsiveness();
                   }),
                   this);
  install_dialog_watch();
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  network_ = g_network_monitor_get_network_available(monitor);
  g_signal_connect(monitor, "network-changed", G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer self) {
                     static_cast<GtkPlatform*>(self)->on_network_changed(available);
                   }),
                   this);
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkPlatform*>(self)->deliver(loop_event::WindowShown{});
                     return FALSE;
                   }),
                   this);
}

// The dialogs the page waits on, told to the shell as they open and close: the page is
// not hung while one is open.
void GtkPlatform::install_dialog_watch() {
  // A script dialog (alert, confirm, prompt) holds the page's script until it is answered.
  // The web view draws it as a child widget of its own, which it removes when the dialog
  // closes (it never adds it through the container, so no "add" is heard).
  g_signal_connect(web_view_, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer self) {
                     auto* platform = static_cast<GtkPlatform*>(self);
                     ++platform->script_dialogs_;
                     platform->deliver(loop_event::PageDialog{true});
                     return FALSE;  // the web view shows its own dialog
                   }),
                   this);
  g_signal_connect(web_view_, "remove", G_CALLBACK(+[](GtkContainer*, GtkWidget*, gpointer self) {
                     auto* platform = static_cast<GtkPlatform*>(self);
                     if (platform->script_dialogs_ == 0) return;
                     --platform->script_dialogs_;
                     platform->deliver(loop_event::PageDialog{false});
                   }),
                   this);
  // The web view runs the print dialog after this signal, in a main loop of its own, and
  // holds the page's script until it closes. The dialog is over once the loop has ended:
  // looked at each second while it may be open.
  g_signal_connect(web_view_, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer self) -> gboolean {
                     auto* platform = static_cast<GtkPlatform*>(self);
                     platform->deliver(loop_event::PageDialog{true});
                     const int depth = g_main_depth();
                     struct Watch {
                       GtkPlatform* platform;
                       int depth;
                     };
                     g_timeout_add_seconds_full(
                         G_PRIORITY_DEFAULT, 1,
                         +[](gpointer data) -> gboolean {
                           auto* watch = static_cast<Watch*>(data);
                           if (g_main_depth() > watch->depth) return G_SOURCE_CONTINUE;
                           watch->platform->deliver(loop_event::PageDialog{false});
                           return G_SOURCE_REMOVE;
                         },
                         new Watch{platform, depth}, +[](gpointer data) { delete static_cast<Watch*>(data); });
                     return FALSE;  // the web view's own dialog
                   }),
                   this);
  // A file chooser leaves the page running, but it is the user's to answer; it is done
  // when the web view lets its request go.
  g_signal_connect(web_view_, "run-file-chooser",
                   G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) -> gboolean {
                     auto* platform = static_cast<GtkPlatform*>(self);
                     platform->deliver(loop_event::PageDialog{true});
                     g_object_weak_ref(
                         G_OBJECT(request),
                         +[](gpointer data, GObject*) {
                           static_cast<GtkPlatform*>(data)->deliver(loop_event::PageDialog{false});
                         },
                         platform);
                     return FALSE;  // the web view's own chooser
                   }),
                   this);
}

void GtkPlatform::on_load_changed(WebKitLoadEvent event) {
  const char* uri = webkit_web_view_get_uri(web_view_);
  const std::string url = uri ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED: deliver(loop_event::PageStarted{url}); return;
    case WEBKIT_LOAD_COMMITTED:
      ++commits_;
      deliver(loop_event::PageCommitted{url, !own_page_uri_.empty() && url == own_page_uri_});
      return;
    case WEBKIT_LOAD_FINISHED:
      deliver(loop_event::PageFinished{});
      check_empty_document(url);
      return;
    case WEBKIT_LOAD_REDIRECTED: return;
  }
}

void GtkPlatform::check_empty_document(const std::string& url) {
  if (!is_under_server(config_, url)) return;
  WebKitWebResource* resource = webkit_web_view_get_main_resource(web_view_);
  if (resource == nullptr) return;
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  const int status = response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
  // Only a status whose empty body is an outage, and a body of no announced length (the
  // engine gives 0 for one sent without a length), is worth copying the document's bytes
  // out of the engine for: an ordinary page's finished load asks for nothing.
  if (app_response(status, 0) != AppResponse::Empty) return;
  if (response && webkit_uri_response_get_content_length(response) > 0) return;
  struct Asked {
    GtkPlatform* self;
    std::string url;
    std::uint64_t commit;
  };
  webkit_web_resource_get_data(
      resource, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        gsize length = 0;
        GError* error = nullptr;
        guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, &error);
        // WebKitGTK 2.50 gives a body with no byte as one NUL byte (seen here; a body with
        // bytes comes with its own length). An error: the document went first.
        const bool empty = error == nullptr && (length == 0 || (length == 1 && bytes != nullptr && bytes[0] == 0));
        g_free(bytes);
        g_clear_error(&error);
        GtkPlatform* self = asked->self;
        if (self->commits_ != asked->commit) return;
        if (!empty) return;
        self->deliver(loop_event::PageFailed{asked->url, LoadFailure::Empty, "the server sent an empty document"});
      },
      new Asked{this, url, commits_});
}

gboolean GtkPlatform::on_tls_errors(const char* uri, GTlsCertificateFlags errors) {
  if (uri == nullptr || !shell_handles_failure(config_, uri, LoadFailure::Certificate)) return FALSE;
  deliver(loop_event::PageFailed{uri, LoadFailure::Certificate, certificate_text(errors)});
  return TRUE;
}

bool GtkPlatform::refuse_outage_response(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  if (uri == nullptr || !is_under_server(config_, uri)) return false;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const auto status = static_cast<int>(webkit_uri_response_get_status_code(response));
  // The body has not come yet: its length is known at the load's end (check_empty_document).
  if (app_response(status, -1) != AppResponse::ServerError) return false;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  // The shell shows its page once the web view has called this load off.
  deliver_soon(
      loop_event::PageFailed{uri, LoadFailure::ServerError, "the server answered " + std::to_string(status), status});
  return true;
}

void GtkPlatform::deliver_soon(LoopEvent event) {
  struct Held {
    GtkPlatform* self;
    LoopEvent event;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* held = static_cast<Held*>(data);
        held->self->deliver(std::move(held->event));
        return G_SOURCE_REMOVE;
      },
      new Held{this, std::move(event)}, +[](gpointer data) { delete static_cast<Held*>(data); });
}

gboolean GtkPlatform::report_load_failure(const std::string& url, GError* error) {
  const LoadFailure failure = failure_kind(error);
  deliver(loop_event::PageFailed{url, failure, error && error->message ? error->message : "unknown error"});
  return shell_handles_failure(config_, url, failure) ? TRUE : FALSE;
}

void GtkPlatform::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  deliver(loop_event::WebProcessEnded{termination_text(reason)});
}

void GtkPlatform::on_responsiveness() {
  deliver(loop_event::Responsiveness{webkit_web_view_get_is_web_process_responsive(web_view_) != FALSE});
}

void GtkPlatform::on_network_changed(bool available) {
  // GIO says so on every change of routes; the shell hears only when it comes or goes.
  if (available == network_) return;
  network_ = available;
  deliver(loop_event::NetworkChanged{available});
}

bool GtkPlatform::network_available() { return network_; }

void GtkPlatform::load_page(const std::string& url) {
  if (web_view_) webkit_web_view_load_uri(web_view_, url.c_str());
}

void GtkPlatform::show_own_page(std::string html) {
  if (web_view_ == nullptr) return;
  gchar* token = g_uuid_string_random();
  own_page_uri_ = std::string(OWN_SCHEME) + "://page/" + token;
  g_free(token);
  own_page_html_ = std::move(html);
  navigations_.set_own_page(own_page_uri_);
  webkit_web_view_load_uri(web_view_, own_page_uri_.c_str());
}

void GtkPlatform::serve_own_page(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || own_page_uri_.empty() || own_page_uri_ != uri) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(own_page_html_.data(), own_page_html_.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(own_page_html_.size()), "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool GtkPlatform::own_page_message(WebKitJavascriptResult* result) {
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (uri == nullptr || own_page_uri_.empty() || own_page_uri_ != uri) return false;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_string(value)) deliver(loop_event::OwnPageMessage{script_text(value)});
  return true;
}

void GtkPlatform::stop_loading() {
  if (web_view_) webkit_web_view_stop_loading(web_view_);
}

void GtkPlatform::end_web_process() {
  if (web_view_) webkit_web_view_terminate_web_process(web_view_);
}

void GtkPlatform::probe_page() {
  if (web_view_ == nullptr) return;
  // A question the web process answers on its main thread, once that is free, and that
  // runs no script: an evaluated one would make garbage for the engine's collectors on
  // both sides, which then wake up again and again while the app is idle.
  webkit_web_view_can_execute_editing_command(
      web_view_, WEBKIT_EDITING_COMMAND_COPY, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer self) {
        // Any end counts as the answer: an error comes only with the process's end, which
        // is reported (and handled) on its own.
        webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        static_cast<GtkPlatform*>(self)->deliver(loop_event::PageAnswered{});
      },
      this);
}

void GtkPlatform::take_down() {
  proxy_->close();
  // The process ends without destructors (other threads may still run): what the desktop
  // shows for it goes now. The tray item leaves the panel with its icon files.
  notifier_.take_down_badge();
  tray_.close();
}

void GtkPlatform::end_now_if_held() {
  // The engine's print dialog runs a main loop of its own inside the shell's (and holds the
  // page's script until it closes): the shell's loop would end only after the dialog. A
  // quit (the session's SIGTERM at logout, the tray's quit) must not wait for the user.
  if (g_main_depth() <= 1) return;
  take_down();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_status_);
}

}  // namespace vantel::gtk
