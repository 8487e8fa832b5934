#pragma once
// The tray item's menu on the session bus (com.canonical.dbusmenu), served from a flat list
// of entries kept here. libdbusmenu-glib's server and items check every child put in or
// taken out against the whole list of children and keep a weak reference per child on the
// parent, so filling a menu of N entries costs N² there; here an entry costs the same
// whatever the menu's length, and a whole run of entries goes in or out at once.
//
// Changes are sent to the panel once per turn of the main loop: LayoutUpdated when
// entries came or went, ItemsPropertiesUpdated for entries whose properties changed.
#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantel::gtk {

class MenuServer {
 public:
  struct Entry;
  // An entry's properties by their dbusmenu names; each value is a reference of the map's.
  using Properties = std::map<std::string, GVariant*>;

  // Serves the menu at `path` on the session bus; without a bus it serves nothing and
  // keeps the entries all the same.
  explicit MenuServer(std::string path);
  ~MenuServer();
  MenuServer(const MenuServer&) = delete;
  MenuServer& operator=(const MenuServer&) = delete;

  const std::string& path() const { return path_; }

  // A new entry with these properties (floating values are sunk); the click handler runs
  // on the panel's "clicked" event. Not in the menu until inserted.
  static std::unique_ptr<Entry> make(std::initializer_list<std::pair<const char*, GVariant*>> properties,
                                     std::function<void(Entry&, guint32 time)> clicked = {});
  // Puts entries in before position `at`, in their order.
  void insert(std::size_t at, std::vector<std::unique_ptr<Entry>> entries);
  // Puts `entry` in place of the one at `at`, which goes.
  void replace(std::size_t at, std::unique_ptr<Entry> entry);
  // Takes `count` entries out from position `at`.
  void erase(std::size_t at, std::size_t count);
  Entry& at(std::size_t index) { return *entries_[index]; }
  std::size_t size() const { return entries_.size(); }

  // Sets a property of an entry in the menu (floating values are sunk; null removes it).
  // Nothing is sent when the value is the same.
  void set(Entry& entry, const char* name, GVariant* value);
  static GVariant* get(const Entry& entry, const char* name);

  // Runs an entry's click handler, as a panel's click does; `time` is the click's (the
  // panel's timestamp, an X server time on X11), 0 when unknown.
  void click(Entry& entry, guint32 time);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self);
  GVariant* layout(gint32 parent, gint32 depth, const std::vector<std::string>& names);
  GVariant* node(Entry& entry, const std::vector<std::string>& names);
  bool handle_event(gint32 id, const gchar* event, guint32 time);
  void changed(Entry& entry, const char* name, bool removed);
  void schedule();
  void flush();

  std::string path_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::unordered_map<gint32, Entry*> by_id_;
  gint32 next_id_ = 1;  // 0 is the root
  guint32 revision_ = 1;
  bool layout_changed_ = false;
  std::vector<gint32> changed_;  // entries whose properties changed since the last flush
  guint idle_ = 0;
};

struct MenuServer::Entry {
  gint32 id = 0;
  Properties properties;
  std::vector<std::string> updated;  // properties set anew since the last flush
  std::vector<std::string> removed;  // properties taken away since the last flush
  std::function<void(Entry&, guint32)> clicked;
  GVariant* node = nullptr;  // the entry's part of the layout, kept until it changes
  bool pending = false;      // in the server's list of changed entries
  ~Entry();
};

}  // namespace vantel::gtk
