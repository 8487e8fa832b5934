#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/launch.h"

#include <dirent.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <vector>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would clash with the shell's own names.
#undef Status
#undef None
#endif

#include "build_settings.h"
#include "common/json_text.h"
#include "main/page_text.h"
#include "platform/gtk/downloads.h"
#include "platform/gtk/page_menu.h"
#include "platform/gtk/start_trace.h"
#include "platform/gtk/user_data.h"

namespace vantel::gtk {

// The two small scripts that carry page messages into the shell's script world, and
// the one that reports the top frame's navigations from there.
std::string_view ipc_world_script();
std::string_view ipc_shim_script();
std::string_view navigation_world_script();

namespace {

constexpr const char* SCRIPT_WORLD = "vantel";

// The top document's navigate event, which the shell's world listens to, is part of
// the Navigation API; WebKitGTK ships it switched off.
void enable_navigation_api(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0)
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}

std::string request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

std::string navigation_uri(WebKitNavigationAction* action) {
  return request_uri(action ? webkit_navigation_action_get_request(action) : nullptr);
}

// Hyperlink auditing (<a ping>) posts to any address the page names, even for a click
// whose navigation the shell stops. WebKitGTK 2.50's setting for it does nothing, so a
// content rule blocks every ping, and the page is not loaded before the rule is in place.
constexpr char PING_RULES[] =
    R"([{"trigger":{"url-filter":".*","resource-type":["ping"]},"action":{"type":"block"}}])";

// The store compiles on a thread of WebKit's and answers through WebKit's main run loop,
// which is the default main context: the wait iterates that context. (A context of the
// shell's own, pushed as the thread's default for the wait, never got the answer.)
WebKitUserContentFilter* compile_ping_rule(const char* folder, std::string& error_text) {
  struct Wait {
    WebKitUserContentFilter* filter = nullptr;
    GError* error = nullptr;
    bool done = false;
  } wait;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  GBytes* rules = g_bytes_new_static(PING_RULES, sizeof PING_RULES - 1);
  webkit_user_content_filter_store_save(
      store, "no-pings", rules, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &w->error);
        w->done = true;
      },
      &wait);
  g_bytes_unref(rules);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(store);
  if (wait.filter == nullptr) error_text = wait.error ? wait.error->message : "no content rule";
  g_clear_error(&wait.error);
  return wait.filter;
}

void remove_folder(const char* path) {
  if (GDir* dir = g_dir_open(path, 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      gchar* file = g_build_filename(path, name, nullptr);
      g_unlink(file);
      g_free(file);
    }
    g_dir_close(dir);
  }
  g_rmdir(path);
}

// Ctrl+Q, without Shift, Alt or Super. The key is looked up in the first layout too, so it
// is found where the active layout has no Latin letters (a Cyrillic one).
bool is_quit_key(const GdkEventKey* event) {
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != GDK_CONTROL_MASK) return false;
  if (gdk_keyval_to_lower(event->keyval) == GDK_KEY_q) return true;
  guint keyval = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  return gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0), 0, &keyval, nullptr,
                                             nullptr, nullptr) &&
         keyval == GDK_KEY_q;
}

}  // namespace

std::string script_text(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

std::optional<std::string> wm_preference(const char* key) {
  // A plain g_settings_new() on a schema that is not installed aborts the process:
  // look the schema up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.wm.preferences", TRUE);
  if (schema == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (g_settings_schema_has_key(schema, key)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, key);
    out = value ? value : "";
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return out;
}

bool render_node_present() {
  DIR* dri = opendir("/dev/dri");
  if (dri == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dri)) {
    const std::string name = entry->d_name;
    if (name.starts_with("renderD") && access(("/dev/dri/" + name).c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  closedir(dri);
  return found;
}

void prepare_acceleration(Acceleration acceleration) {
  // The hardware-acceleration setting alone leaves both processes setting up GL for the
  // compositor and the UI process its DMA-BUF renderer; on software GL that set-up is most
  // of what Never saves. A value the user set is left as it is.
  if (acceleration != Acceleration::Never) return;
  set_for_web_view_only("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  set_for_web_view_only("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
}

GtkPlatform::GtkPlatform(ShellConfig config, Proxy proxy)
    : config_(std::move(config)),
      navigations_(config_, desktop_handles_scheme),
      proxy_(proxy),
      tray_(proxy),
      notifier_(proxy) {}

GtkPlatform::~GtkPlatform() {
  if (ping_rule_) webkit_user_content_filter_unref(ping_rule_);
  if (last_press_) gdk_event_free(last_press_);
}

Status<> GtkPlatform::prepare_content_rules() {
  // Into the user's cache folder; where that cannot be written (a read-only home, a full
  // disk), into a private temporary folder, removed at once: the filter keeps the
  // compiled rule mapped, and the web view hands that copy to its web processes.
  gchar* cache = g_build_filename(g_get_user_cache_dir(), build::APP_ID, "content-rules", nullptr);
  std::string cache_error;
  ping_rule_ = compile_ping_rule(cache, cache_error);
  g_free(cache);
  if (ping_rule_ == nullptr) {
    std::string scratch_error;
    GError* error = nullptr;
    if (gchar* scratch = g_dir_make_tmp("vantel-rules-XXXXXX", &error)) {
      ping_rule_ = compile_ping_rule(scratch, scratch_error);
      remove_folder(scratch);
      g_free(scratch);
    } else {
      scratch_error = error->message;
      g_clear_error(&error);
    }
    if (ping_rule_ == nullptr)
      return fail("links' pings cannot be blocked: " + cache_error + "; " + scratch_error);
    g_printerr("vantel: the cache folder cannot hold the links' ping rule (%s); it was compiled in a temporary one\n",
               cache_error.c_str());
  }
  start_mark("content-rules");
  return {};
}

Status<> GtkPlatform::create_window() {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (w == nullptr) return fail(std::string("cannot create a toplevel window"));
  window_ = GTK_WINDOW(w);
  gtk_window_set_title(window_, "Vantel");
  // The installed app icon, by its name in the icon theme, for task switchers that take
  // the window's own icon.
  gtk_window_set_default_icon_name(build::APP_ID);
  // Client-side decorations with a title-bar widget that is never shown: no system
  // title bar, but the window keeps its resize edges and shadow (a bare undecorated
  // window loses both on many desktops).
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_window_set_titlebar(window_, bar);
  // Fitted into the work area of the monitor the window opens on (the primary one, or
  // the first where the display names none, as on Wayland).
  WindowSize work_area;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    work_area = {area.width, area.height};
  }
  const WindowSizes sizes = fit_window_sizes(work_area);
  gtk_window_set_default_size(window_, sizes.default_size.width, sizes.default_size.height);
  GdkGeometry hints{};
  hints.min_width = sizes.minimum.width;
  hints.min_height = sizes.minimum.height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkPlatform*>(self)->deliver(loop_event::CloseRequested{});
                     return TRUE;  // never destroyed; the shell hides it
                   }),
                   this);
  g_signal_connect(w, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<GtkPlatform*>(self)->on_window_state(e);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(w, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
                     static_cast<GtkPlatform*>(self)->on_configure(e);
                     return FALSE;
                   }),
                   this);
  // Ctrl+Q is the shell's own key, heard by the window before the web view gets it: it
  // quits whatever the page does (loading, looping, blank, a script dialog open), and the
  // page never sees it.
  g_signal_connect(w, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     if (!is_quit_key(e)) return FALSE;
                     static_cast<GtkPlatform*>(self)->deliver(ShellEvent{shell_event::Quit{}});
                     return TRUE;
                   }),
                   this);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkPlatform*>(self)->on_focus(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkPlatform*>(self)->on_focus(false);
                     return FALSE;
                   }),
                   this);
  return {};
}

Status<> GtkPlatform::create_web_view(const std::string& bridge, Acceleration acceleration) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The message handler lives only in the shell's own script world, so neither the
  // page's scripts nor any frame can call it directly.
  g_signal_connect(ucm, "script-message-received::ipc",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                     static_cast<GtkPlatform*>(self)->on_script_message(r);
                   }),
                   this);
  g_signal_connect(ucm, "script-message-received::navigation",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                     static_cast<GtkPlatform*>(self)->on_navigation_report(r);
                   }),
                   this);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(ucm, "ipc", SCRIPT_WORLD) ||
      !webkit_user_content_manager_register_script_message_handler_in_world(ucm, "navigation", SCRIPT_WORLD)) {
    g_object_unref(ucm);
    return fail(std::string("cannot register the page's message handler"));
  }
  auto add_script = [&](std::string_view text, const char* world) {
    const std::string src(text);
    WebKitUserScript* s =
        world ? webkit_user_script_new_for_world(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  // One script per world: each user script is a source of its own for the web process to
  // parse and run at every document start.
  add_script(std::string(ipc_world_script()) + "\n" + std::string(navigation_world_script()), SCRIPT_WORLD);
  add_script(std::string(ipc_shim_script()) + "\n" + bridge, nullptr);

  // The web process's memory bound (config.h): WebKit ends a process past it, and reports
  // the end with its own reason, which the shell's crash rule handles.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, config_.web_memory_limit_mib);
  // In this order: each threshold must lie between its neighbours as they are then.
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(memory, WEB_MEMORY_POLL_SECONDS);
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  // The view's own context, not the default one: its cookie store is set before any load.
  keep_user_data(context);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  if (view == nullptr) return fail(std::string("the web view could not be created"));
  web_view_ = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  enable_navigation_api(settings);
  if (acceleration == Acceleration::Never)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA background{244 / 255.0, 244 / 255.0, 244 / 255.0, 1.0};
  webkit_web_view_set_background_color(web_view_, &background);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                     return static_cast<GtkPlatform*>(self)->on_decide_policy(d, t);
                   }),
                   this);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer self) {
                     return static_cast<GtkPlatform*>(self)->on_load_failed(uri, error);
                   }),
                   this);
  // No window is ever made for the page. A link with a target asks the new-window
  // policy first and, refused there, never gets here; window.open() comes straight here.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                     static_cast<GtkPlatform*>(self)->new_window_request(navigation_uri(action));
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                     static_cast<GtkPlatform*>(self)->on_button(e);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                     static_cast<GtkPlatform*>(self)->on_button(e);
                     return FALSE;
                   }),
                   this);
  install_download_handlers(webkit_web_view_get_context(web_view_), config_, proxy_);
  install_page_menu(web_view_);
  // Spelling costs nothing until the page first takes the user's input: the dictionaries
  // are looked up and loaded (megabytes, on this thread) at the first right click, key
  // press or touch on the view. Each handler runs before the view's own, so the web
  // process has the dictionaries before it sees the event: the first right-click on a
  // misspelled word already gets its guesses.
  for (const char* signal : {"key-press-event", "touch-event"}) {
    g_signal_connect(view, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkPlatform*>(self)->on_first_input();
                       return FALSE;
                     }),
                     this);
  }

  install_recovery();

  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
  if (ping_rule_ == nullptr) return fail(std::string("the content rules were not prepared"));
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(web_view_), ping_rule_);
  webkit_web_view_load_uri(web_view_, config_.server_url.c_str());
  return {};
}

int GtkPlatform::run(Shell& shell) {
  shell_ = &shell;
  loop_ = g_main_loop_new(nullptr, FALSE);
  proxy_->set_waker([this] {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          static_cast<GtkPlatform*>(self)->drain_queue();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  });
  // The session ends applications with SIGTERM (at logout, or a user's kill): that is a
  // quit like any other, with the launcher and the panel cleaned up.
  std::vector<guint> signal_sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        signal,
        +[](gpointer self) -> gboolean {
          static_cast<GtkPlatform*>(self)->deliver(ShellEvent{shell_event::Quit{}});
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  start_mark("loop-start");
  deliver(loop_event::Start{});
  drain_queue();  // anything posted before the waker was set
  start_mark("loop-started");
  if (!shell.exit_requested()) g_main_loop_run(loop_);
  for (guint source : signal_sources) g_source_remove(source);
  take_down();
  return exit_status_;
}

void GtkPlatform::deliver(LoopEvent event) {
  pending_.push_back(std::move(event));
  if (delivering_ || shell_ == nullptr) return;  // handled in order after the current one
  delivering_ = true;
  while (!pending_.empty()) {
    LoopEvent next = std::move(pending_.front());
    pending_.pop_front();
    shell_->handle_event(std::move(next));
  }
  delivering_ = false;
}

void GtkPlatform::drain_queue() {
  while (auto e = proxy_->take()) deliver(std::move(*e));
}

void GtkPlatform::on_wakeup() {
  wakeup_source_ = 0;
  wakeup_at_.reset();
  deliver(loop_event::WakeUp{});
}

void GtkPlatform::set_wakeup(Clock::time_point when) {
  if (wakeup_at_ == when && wakeup_source_ != 0) return;
  if (wakeup_source_ != 0) g_source_remove(wakeup_source_);
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  wakeup_at_ = when;
  wakeup_source_ = g_timeout_add(
      static_cast<guint>(delay < 0 ? 0 : delay),
      +[](gpointer self) -> gboolean {
        static_cast<GtkPlatform*>(self)->on_wakeup();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkPlatform::exit_loop(int status) {
  exit_status_ = status;
  if (loop_) g_main_loop_quit(loop_);
  end_now_if_held();
}

void GtkPlatform::evaluate_script(const std::string& script) {
  if (web_view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(web_view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace {

// A string GVariant over the text's own bytes, which it keeps until the variant goes: a
// reply of megabytes is not copied on its way to WebKit. The text must be valid UTF-8.
GVariant* string_variant(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
      +[](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

}  // namespace

void GtkPlatform::call_in_page(std::string_view body, const char* key, GVariant* value, const char* text_key,
                               std::string text) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", key, value);
  g_variant_builder_add(&arguments, "{sv}", text_key, string_variant(std::move(text)));
  GVariant* all = g_variant_builder_end(&arguments);
  if (web_view_ == nullptr) {
    g_variant_unref(g_variant_ref_sink(all));
    return;
  }
  // The page's own world, where its bridge lives, as with evaluate_script. The body's
  // text is the same every time, so the engine compiles it once and then only
  // converts the arguments.
  webkit_web_view_call_async_javascript_function(web_view_, body.data(), static_cast<gssize>(body.size()), all,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkPlatform::reply_to_page(std::uint64_t id, std::string text, bool as_json) {
  if (!goes_as_argument(text)) {
    evaluate_script(as_json ? reply_script(id, text) : reply_text_script(id, text));
    return;
  }
  call_in_page(as_json ? std::string_view("window.ipc.reply([id, JSON.parse(value)])")
                       : std::string_view("window.ipc.reply([id, value])"),
               "id", g_variant_new_double(static_cast<double>(id)), "value", std::move(text));
}

void GtkPlatform::event_to_page(std::string_view name, std::string detail_json) {
  if (!goes_as_argument(detail_json)) {
    evaluate_script(event_script(name, detail_json));
    return;
  }
  call_in_page("window.ipc.event([name, JSON.parse(detail)])", "name", g_variant_new_string(std::string(name).c_str()),
               "detail", std::move(detail_json));
}

void GtkPlatform::on_script_message(WebKitJavascriptResult* result) {
  if (own_page_message(result)) return;
  // Only the top-level page under the server URL may talk to the shell; the script
  // world keeps frames out, and this check keeps out pages the window navigated to.
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (uri == nullptr || !is_under_server(config_, uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  shell_event::PageMessage message{script_text(value)};
  if (shell_ == nullptr) {
    proxy_->post(std::move(message));
    return;
  }
  // The message is handled here rather than from an idle source of its own, after
  // whatever other threads posted before it (their replies keep their place).
  drain_queue();
  deliver(ShellEvent{std::move(message)});
}

void GtkPlatform::on_navigation_report(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  navigations_.top_frame_report(script_text(value));
}

bool GtkPlatform::carry_out(LoadAction action, const std::string& url, WebKitPolicyDecision* decision) {
  switch (action) {
    case LoadAction::Allow:
      return false;
    case LoadAction::Block:
      if (decision) webkit_policy_decision_ignore(decision);
      return true;
    case LoadAction::OpenOutside:
      open_url(url);
      if (decision) webkit_policy_decision_ignore(decision);
      return true;
    case LoadAction::AskDownload:
      proxy_->post(shell_event::Download{url});
      if (decision) webkit_policy_decision_ignore(decision);
      return true;
    case LoadAction::Download:
      if (decision) webkit_policy_decision_download(decision);
      return true;
    case LoadAction::TryAgain:
      if (decision) webkit_policy_decision_ignore(decision);
      deliver_soon(loop_event::OwnPageMessage{R"({"type":"try_again"})"});
      return true;
  }
  return false;
}

gboolean GtkPlatform::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // This signal fires for the loads of frames inside the page too and does not say
    // which frame loads; the top frame's script world has said which are its own.
    const std::string url = navigation_uri(action);
    const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
    const NavigationKind kind = how == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ? NavigationKind::BackForward
                                : how == WEBKIT_NAVIGATION_TYPE_RELOAD     ? NavigationKind::Reload
                                                                           : NavigationKind::Other;
    if (!carry_out(navigations_.decide(LoadStage::Start, url, FrameKind::Unknown, kind), url, decision))
      webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (refuse_outage_response(response)) return TRUE;
    const std::string url = request_uri(webkit_response_policy_decision_get_request(response));
    const FrameKind frame =
        webkit_response_policy_decision_is_main_frame_main_resource(response) ? FrameKind::Top : FrameKind::Inner;
    // Allowed responses get the web view's own handling (shown, or downloaded when it cannot show them).
    return carry_out(navigations_.decide(LoadStage::Response, url, frame), url, decision);
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const std::string url = navigation_uri(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    new_window_request(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean GtkPlatform::on_load_failed(const char* uri, GError* error) {
  if (uri == nullptr) return FALSE;
  const std::string url = uri;
  // The web view reports the failures of the top frame's loads here; an allowed one shows
  // its error page, unless the shell shows its own.
  if (carry_out(navigations_.decide(LoadStage::Failed, url, FrameKind::Top), url, nullptr)) {
    // Still the end of the top frame's load: one that left the server may have left the
    // window with nothing in it.
    deliver(loop_event::PageFailed{url, LoadFailure::Stopped, "handed to the desktop"});
    return TRUE;
  }
  return report_load_failure(url, error);
}

void GtkPlatform::new_window_request(const std::string& url) {
  carry_out(navigations_.decide(LoadStage::NewWindow, url, FrameKind::Unknown), url, nullptr);
}

void GtkPlatform::open_url(const std::string& url) {
  // Whoever asks: web and mail addresses, and other schemes the desktop has a handler
  // for, never smb:, ssh:, file: and their like (is_desktop_address).
  const std::string scheme = url_scheme(url);
  if (!is_desktop_address(url, !scheme.empty() && desktop_handles_scheme(scheme))) return;
  launch_default_for_uri(url);
}

void GtkPlatform::on_first_input() {
  if (spelling_installed_ || web_view_ == nullptr) return;
  spelling_installed_ = true;
  install_spelling(webkit_web_view_get_context(web_view_));
}

void GtkPlatform::on_button(GdkEventButton* event) {
  if (event->type == GDK_BUTTON_PRESS) {
    // A right click may ask for the guesses of a misspelled word. A left press stays off
    // the dictionaries: it may be the start of a move, whose message must come while the
    // button is still held.
    if (event->button == GDK_BUTTON_SECONDARY) on_first_input();
    if (last_press_) gdk_event_free(last_press_);
    last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    button_held_ = true;
  } else if (event->type == GDK_BUTTON_RELEASE) {
    button_held_ = false;
  }
}

void GtkPlatform::window_begin_move() {
  // The message comes after the press and there is no current event here. A move
  // started after the release would glue the window to the pointer: do nothing then.
  if (last_press_ == nullptr || !button_held_) return;
  const GdkEventButton& press = last_press_->button;
  gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), static_cast<gint>(std::lround(press.x_root)),
                             static_cast<gint>(std::lround(press.y_root)), press.time);
  // One press moves the window once. The move takes the pointer away from the web view,
  // and a Wayland compositor never tells it of the release that ends the move, so the
  // press would otherwise count as held until the next one.
  button_held_ = false;
}

void GtkPlatform::on_window_state(GdkEventWindowState* event) {
  const GdkWindowState before = window_state_;
  window_state_ = event->new_window_state;
  const auto mask = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if ((before & mask) != (window_state_ & mask)) deliver(loop_event::Resized{});
}

void GtkPlatform::on_configure(GdkEventConfigure* event) {
  if (event->width == width_ && event->height == height_) return;
  width_ = event->width;
  height_ = event->height;
  deliver(loop_event::Resized{});
}

void GtkPlatform::on_focus(bool in) { deliver(loop_event::FocusChanged{in}); }

void GtkPlatform::window_show() { gtk_widget_show(GTK_WIDGET(window_)); }
void GtkPlatform::window_hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
bool GtkPlatform::window_visible() { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool GtkPlatform::window_minimized() { return (window_state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
bool GtkPlatform::minimized_state_reported() {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)))) return false;
#endif
  return true;
}
void GtkPlatform::window_minimize() { gtk_window_iconify(window_); }
void GtkPlatform::window_restore() { gtk_window_deiconify(window_); }
// From the event's new state, which the window-state handler stored before the shell
// heard of the change: GtkWindow's own flag is updated by its handler, after ours.
bool GtkPlatform::window_maximized() { return (window_state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0; }
void GtkPlatform::window_set_maximized(bool maximized) {
  if (maximized)
    gtk_window_maximize(window_);
  else
    gtk_window_unmaximize(window_);
}
bool GtkPlatform::window_fullscreen() { return (window_state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }

void GtkPlatform::window_activate(const std::string& activation_token) {
  // A startup id that only carries the time of the user's click ("_TIME<time>": an X11
  // panel's, or GNOME Shell's for a notification of org.gtk.Notifications): GTK presents
  // the window with that time, which the window manager (X11) or mutter (its gtk_shell's
  // present request) weighs against the user's last input, as its own apps do.
  if (activation_token.rfind("_TIME", 0) == 0) {
    gtk_window_set_startup_id(window_, activation_token.c_str());
    return;
  }
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_WAYLAND
  // A Wayland compositor raises a window for an xdg-activation token it issued, here the
  // launcher's or the notification server's. GTK hands the display's startup id to the
  // compositor at the next focus request and forgets it; without one it asks for a token
  // of its own, which counts only right after input in this window.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (!activation_token.empty() && GDK_IS_WAYLAND_DISPLAY(display))
    gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
#endif
#ifdef GDK_WINDOWING_X11
  // A real timestamp lets the window manager raise the window even while another
  // application is active (its focus-stealing prevention ignores a zero time).
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (time == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window))
    time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window_, time);
}

std::string GtkPlatform::double_click_setting() {
  if (auto v = wm_preference("action-double-click-titlebar")) return *v;
  gchar* value = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-titlebar-double-click", &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

void GtkPlatform::query_permission(std::uint64_t id) { notifier_.query_permission(id); }
void GtkPlatform::ask_permission(std::uint64_t id) { notifier_.ask_permission(id); }
void GtkPlatform::post_notification(const std::string& title, const std::string& body, const std::string& bot) {
  notifier_.post(title, body, bot);
}
void GtkPlatform::post_notice(const std::string& title, const std::string& body) { notifier_.post_notice(title, body); }
void GtkPlatform::set_badge(const notify::Badge& badge) { notifier_.set_badge(badge); }
bool GtkPlatform::tray_set(const TrayMenu& menu, const std::string& title) { return tray_.set(menu, title); }
bool GtkPlatform::hidden_window_reachable() { return tray_.shown(); }
void GtkPlatform::tray_remove() { tray_.remove(); }

}  // namespace vantel::gtk
