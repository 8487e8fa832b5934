// Drives the real GTK tray item with menus of many bots and prints, per case, the main
// thread's time for one state: building the menu from the bots, handing it to the tray,
// and the loop's work that follows (the dbusmenu export runs from idle callbacks).
//
//   vantel_bench_tray COUNT... (on a display, with a session bus; bench/tray_bench.py sets that up)
//
// After each state a reader on a connection of its own fetches the whole menu over
// dbusmenu (GetLayout), as a panel does on the layout's change; the main thread's work of
// answering it is counted too.
//
// One JSON object per line: {"bots": N, "case": "...", "wall_ms": [...], "cpu_ms": [...]}.
#include <gtk/gtk.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "main/event_queue.h"
#include "platform/gtk/tray.h"
#include "tray/tray_menu.h"

using namespace vantel;
using vantel::gtk::Tray;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the loop until nothing is pending; returns when it went idle.
void drain() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Lets the loop run for a while, so that timers of the toolkit's own fire too.
void settle(int ms) {
  const double until = wall_ms() + ms;
  while (wall_ms() < until) {
    drain();
    g_usleep(1000);
  }
}

std::vector<TrayBot> bots_of(std::size_t count, const std::string& prefix) {
  static const char* colors[] = {"#1e90ff", "#00ff00", "#ff8800", "#aa00aa", "nonsense"};
  std::vector<TrayBot> bots;
  bots.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Appended rather than "b" + std::to_string(i): GCC 12 at -O3 warns (-Wrestrict) about
    // the library's own copy in that form.
    const std::string n = std::to_string(i);
    std::string id("b");
    id.append(n);
    std::string name(prefix);
    name.append(" ").append(n);
    bots.push_back(TrayBot{std::move(id), std::move(name), colors[i % 5], i % 3 == 0, i % 7 == 0});
  }
  return bots;
}

// The panel's side: reads the item's menu once, from another thread, while the main loop runs.
struct Reader {
  GDBusConnection* own = nullptr;
  std::string item_name;
  std::string menu_path;

  Reader() {
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    item_name = g_dbus_connection_get_unique_name(shared);
    g_object_unref(shared);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    own = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~Reader() { g_object_unref(own); }

  // The number of entries below the menu's root, or -1 when the call failed.
  long read_entries() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(own, item_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                  "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (!reply) {
      std::fprintf(stderr, "GetLayout: %s\n", error->message);
      g_clear_error(&error);
      return -1;
    }
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    const long n = static_cast<long>(g_variant_n_children(children));
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return n;
  }

  // Reads the menu path from the item's properties (once).
  bool find_menu() {
    GVariant* reply = g_dbus_connection_call_sync(
        own, item_name.c_str(), "/org/ayatana/NotificationItem/io_vantel_Desktop", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    menu_path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return true;
  }
};

// Runs the call on another thread while the main loop runs, since the main thread answers it.
long while_running(const std::function<long()>& call) {
  std::atomic<long> result{-2};
  std::thread t([&] { result = call(); });
  while (result == -2) {
    drain();
    g_usleep(200);
  }
  t.join();
  return result;
}

struct Sample {
  double wall;
  double cpu;
};

// The main thread's time for one state: until the loop is idle (wall), and its CPU time
// over that, a quiet stretch after (so that timer-driven work is counted too) and the
// panel's read of the new menu.
Sample apply(Tray& tray, Reader& reader, const std::vector<TrayBot>& bots) {
  const double cpu0 = thread_cpu_ms();
  const double wall0 = wall_ms();
  if (!tray.set(build_bot_menu(bots, true), std::to_string(bots.size()))) {
    std::fprintf(stderr, "the tray item could not be made\n");
    std::exit(1);
  }
  drain();
  const double wall = wall_ms() - wall0;
  settle(150);
  const long want = static_cast<long>(build_bot_menu(bots, true).size());
  const long seen = while_running([&] { return reader.read_entries(); });
  if (seen != want) {
    std::fprintf(stderr, "the panel read %ld entries, not %ld\n", seen, want);
    std::exit(1);
  }
  return {wall, thread_cpu_ms() - cpu0};
}

void print(std::size_t count, const char* name, const std::vector<Sample>& samples) {
  std::string wall, cpu;
  for (const Sample& s : samples) {
    if (!wall.empty()) wall += ',';
    if (!cpu.empty()) cpu += ',';
    wall += std::to_string(s.wall);
    cpu += std::to_string(s.cpu);
  }
  std::printf("{\"bots\": %zu, \"case\": \"%s\", \"wall_ms\": [%s], \"cpu_ms\": [%s]}\n", count, name, wall.c_str(),
              cpu.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COUNT...\n", argv[0]);
    return 2;
  }
  const int repeats = std::getenv("VANTEL_BENCH_REPEATS") ? std::atoi(std::getenv("VANTEL_BENCH_REPEATS")) : 5;
  Proxy proxy = std::make_shared<EventQueue>();
  Tray tray(proxy);
  Reader reader;
  if (!tray.set(build_bot_menu({}, true), "")) return 1;
  settle(500);  // the item registers with the panel
  if (while_running([&] { return reader.find_menu() ? 1L : 0L; }) != 1) {
    std::fprintf(stderr, "the item's menu path could not be read\n");
    return 1;
  }

  for (int a = 1; a < argc; ++a) {
    const std::size_t count = std::strtoul(argv[a], nullptr, 10);
    const auto first = bots_of(count, "Bot");
    auto one_changed = first;
    if (!one_changed.empty()) one_changed[count / 2].running = !one_changed[count / 2].running;
    const std::vector<TrayBot> reversed(first.rbegin(), first.rend());
    const auto renamed = bots_of(count, "Renamed");

    struct Case {
      const char* name;
      const std::vector<TrayBot>* from;
      const std::vector<TrayBot>* to;
    };
    const std::vector<TrayBot> none;
    const Case cases[] = {
        {"from none", &none, &first},
        {"one bot changed", &first, &one_changed},
        {"reversed", &first, &reversed},
        {"all renamed", &first, &renamed},
        {"to none", &first, &none},
    };
    for (const Case& c : cases) {
      std::vector<Sample> samples;
      for (int r = 0; r < repeats; ++r) {
        apply(tray, reader, *c.from);
        samples.push_back(apply(tray, reader, *c.to));
      }
      print(count, c.name, samples);
    }
    apply(tray, reader, {});
  }
  tray.close();
  return 0;
}
