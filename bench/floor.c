/* The floor for the shell's benchmarks: the least a WebKitGTK program can do to load a
   page and echo a message back to it. No bridge script, no checks, no queue. A message
   "big:N" is answered with a new text of N printable bytes instead, as a plain string
   literal in the script. With VANTEL_START_TRACE set it prints the same start marks as
   the shell. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void mark(const char *phase) {
  static int on = -1;
  if (on < 0) on = getenv("VANTEL_START_TRACE") != NULL;
  if (!on) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(stderr, "vantel-start %s %lld.%06ld\n", phase, (long long)now.tv_sec, now.tv_nsec / 1000);
  fflush(stderr);
}

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer data) {
  (void)w, (void)e, (void)data;
  mark("window-mapped");
  return FALSE;
}

static gchar *big_reply(const gchar *text) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static unsigned calls = 0;
  const size_t size = strtoull(text + 4, NULL, 10);
  const char head[] = "window.floorReply(\"", tail[] = "\")";
  gchar *script = g_malloc(sizeof head - 1 + size + sizeof tail);
  memcpy(script, head, sizeof head - 1);
  ++calls;
  for (size_t i = 0; i < size; ++i) script[sizeof head - 1 + i] = alphabet[(i * 7 + calls) % 64];
  memcpy(script + sizeof head - 1 + size, tail, sizeof tail);
  return script;
}

static void on_message(WebKitUserContentManager *ucm, WebKitJavascriptResult *result, gpointer view) {
  (void)ucm;
  gchar *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  gchar *script = g_str_has_prefix(text, "big:") ? big_reply(text) : g_strconcat("window.floorReply(", text, ")", NULL);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, NULL, NULL, NULL, NULL, NULL);
  g_free(script);
  g_free(text);
}

int main(int argc, char **argv) {
  mark("main");
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  mark("gtk-ready");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  mark("window-made");
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  g_signal_connect(ucm, "script-message-received::floor", G_CALLBACK(on_message), view);
  webkit_user_content_manager_register_script_message_handler(ucm, "floor");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  mark("web-view-made");
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
