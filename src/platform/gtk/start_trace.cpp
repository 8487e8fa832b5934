/*
 * Every function that prints or installs the hook returns at once when tracing() is false, and the
 * map hook reports through start_mark like any other phase.
 */
#include "platform/gtk/start_trace.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/file_io.h"

namespace vantel::gtk {

namespace {

bool tracing() {
  // Read once, at the first call: later changes to the environment have no effect, and a variable
  // set to an empty value still counts as on.
  static const bool on = std::getenv("VANTEL_START_TRACE") != nullptr;
  return on;
}

}  // namespace

void start_mark(const char* phase) {
  if (!tracing()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds are cut to microseconds and padded to six digits: 5 s and 42000000 ns print as
  // 5.042000.
  std::fprintf(stderr, "vantel-start %s %lld.%06ld\n", phase, static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  std::fflush(stderr);
}

void start_note(const char* what, const char* text) {
  if (!tracing()) return;
  std::fflush(stderr);
  write_error_line(std::string("vantel-start-note ") + what + " ", text);
}

void start_mark_first_map() {
  if (!tracing()) return;
  const guint signal = g_signal_lookup("map-event", GTK_TYPE_WIDGET);
  // The hook sits on the signal, not on one widget, so it needs no window to exist yet; params[0]
  // is the widget emitting.
  g_signal_add_emission_hook(
      signal, 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
        GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
        if (!GTK_IS_WINDOW(widget)) return TRUE;  // keep waiting for the toplevel
        start_mark("window-mapped");
        return FALSE;  // once
      },
      nullptr, nullptr);
}

}  // namespace vantel::gtk
