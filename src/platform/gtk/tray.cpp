#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would clash with the shell's own names.
#undef Status
#undef None
#endif

#include "build_settings.h"
#include "platform/gtk/menu_server.h"
#include "tray/click_token.h"
#include "tray/icon_folder.h"
#include "tray/menu_bar_icon.h"
#include "tray/menu_command.h"
#include "tray/menu_diff.h"

namespace vantel::gtk {

// Where the item's clicks go: the shell's queue, each with the desktop's leave to bring
// the window to the front (the token the panel provided for it, or on X11 its time).
struct Clicks {
  Proxy proxy;
  ClickTokens tokens;
  bool x11 = false;
  void post(const std::string& id, guint32 time) {
    // The loop may have ended; then the click is dropped.
    (void)proxy->post(shell_event::Menu{id, tokens.for_click(time, x11)});
  }
};

namespace {

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
// How long the library gets to register a new item, or one a watcher has just appeared
// for, before the tray looks whether it did. It takes a few bus round trips.
constexpr guint REGISTRATION_GRACE_MS = 2000;

bool is_open_entry(const TrayMenuItem& entry) {
  const auto command = parse_menu_id(entry.id);
  return command && command->action == MenuAction::Open;
}

// What a menu entry's click needs: where to post and what.
struct MenuClick {
  Clicks* clicks;
  std::string id;
};

// How many of the picture's pixels go to one of the menu's: panels draw a menu entry's
// picture at the theme's menu icon size (dbusmenu's GTK client scales larger ones down to
// it), so the fallback menu does too. Its GtkImage takes the surface's scale for that; on
// a screen of scale 2 all the pixels show.
int menu_picture_scale(const RgbaImage& image) {
  int width = 16, height = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const int scale = std::max((w + width - 1) / std::max(width, 1), (h + height - 1) / std::max(height, 1));
  return std::max(scale, 1);
}

// The bots' dots, by their pixels: the panel's copy as PNG bytes, and the fallback menu's
// as a surface. Most bots share a few colours, so each is drawn and encoded once, and
// every entry of that colour holds the same bytes.
class DotPictures {
 public:
  struct Picture {
    cairo_surface_t* surface = nullptr;  // null when the image has no pixels
    GVariant* png = nullptr;             // "ay"; null when it could not be encoded
  };
  DotPictures() = default;
  DotPictures(const DotPictures&) = delete;
  DotPictures& operator=(const DotPictures&) = delete;
  ~DotPictures() { clear(); }

  // Looked up once per bot entry, so without copying or hashing all the pixels: a
  // sample of them finds the candidates (dots differ in the colour that fills most of
  // them), and a full comparison decides.
  const Picture& of(const RgbaImage& image) {
    const std::size_t hash = sample_hash(image);
    for (auto [it, end] = cache_.equal_range(hash); it != end; ++it)
      if (it->second.image == image) return it->second.picture;
    // Colours come and go with the bots; a cache that grew past any real menu starts
    // over. Entries keep their own references on the bytes they were given.
    if (cache_.size() >= 256) clear();
    Picture& picture = cache_.emplace(hash, Cached{image, {}})->second.picture;
    if (GdkPixbuf* pixbuf = pixbuf_of(image)) {
      picture.surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, menu_picture_scale(image), nullptr);
      gchar* data = nullptr;
      gsize size = 0;
      if (gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr)) {
        GBytes* bytes = g_bytes_new_take(data, size);
        picture.png = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
        g_bytes_unref(bytes);
      } else {
        g_free(data);
      }
      g_object_unref(pixbuf);
    }
    return picture;
  }

 private:
  struct Cached {
    RgbaImage image;
    Picture picture;
  };
  static std::size_t sample_hash(const RgbaImage& image) {
    std::size_t hash = std::size_t{image.width} * 65599u + image.height;
    for (std::size_t i = 0; i < image.pixels.size(); i += 61) hash = (hash * 1099511628211u) ^ image.pixels[i];
    return hash;
  }
  void clear() {
    for (auto& [hash, cached] : cache_) {
      if (cached.picture.surface) cairo_surface_destroy(cached.picture.surface);
      if (cached.picture.png) g_variant_unref(cached.picture.png);
    }
    cache_.clear();
  }
  std::unordered_multimap<std::size_t, Cached> cache_;
};

// The menu the panel reads is served by MenuServer from its list of entries; there is no
// toolkit menu behind it for the panel.
using Entry = MenuServer::Entry;

constexpr const char* LABEL = "label";
constexpr const char* TOGGLE_TYPE = "toggle-type";
constexpr const char* TOGGLE_STATE = "toggle-state";
constexpr const char* ICON_DATA = "icon-data";

bool is_check(const Entry& entry) {
  GVariant* type = MenuServer::get(entry, TOGGLE_TYPE);
  return type && g_strcmp0(g_variant_get_string(type, nullptr), "checkmark") == 0;
}

bool marked(const Entry& entry) {
  GVariant* state = MenuServer::get(entry, TOGGLE_STATE);
  return state && g_variant_get_int32(state) == 1;
}

void set_mark(MenuServer& server, Entry& entry, bool checked) {
  server.set(entry, TOGGLE_STATE, g_variant_new_int32(checked ? 1 : 0));
}

// dbusmenu labels carry mnemonics, marked with '_'; the shell's labels have none, so an
// '_' of theirs goes doubled (the panel shows "a_b" for "a__b").
GVariant* exported_label(const std::string& label) {
  std::string escaped;
  escaped.reserve(label.size());
  for (char c : label) {
    escaped += c;
    if (c == '_') escaped += '_';
  }
  return g_variant_new_string(escaped.c_str());
}

// A new entry, all of it set before it goes into the menu, so that it goes out whole
// with the next layout. A click on it (from the panel, or from the fallback menu, which
// hands its clicks on here) posts its id; a check entry's mark flips at once, as a
// toolkit's check item does, before the page has answered.
std::unique_ptr<Entry> exported_entry(MenuServer& server, const TrayMenuItem& entry,
                                      const std::shared_ptr<MenuClick>& click, DotPictures& pictures) {
  using Kind = TrayMenuItem::Kind;
  if (entry.kind == Kind::Separator) return MenuServer::make({{"type", g_variant_new_string("separator")}});
  auto clicked = [&server, click](Entry& shown, guint32 time) {
    if (is_check(shown)) set_mark(server, shown, !marked(shown));
    click->clicks->post(click->id, time);
  };
  const bool check = entry.kind == Kind::Check;
  GVariant* picture = entry.kind == Kind::Image ? pictures.of(entry.image).png : nullptr;
  return MenuServer::make({{LABEL, exported_label(entry.label)},
                           {TOGGLE_TYPE, check ? g_variant_new_string("checkmark") : nullptr},
                           {TOGGLE_STATE, check ? g_variant_new_int32(entry.checked ? 1 : 0) : nullptr},
                           {ICON_DATA, picture}},
                          std::move(clicked));
}

// The fallback icon's menu is a GtkMenu, made from the served entries when it is opened;
// its clicks go to the served entry, so both menus act alike.
struct FallbackClick {
  MenuServer* server;
  Entry* entry;  // the popup goes before any entry does (see ServedMenu::update)
};

GtkWidget* fallback_entry(const TrayMenuItem& entry, MenuServer& server, Entry& served, DotPictures& pictures) {
  using Kind = TrayMenuItem::Kind;
  GtkWidget* widget = nullptr;
  switch (entry.kind) {
    case Kind::Separator:
      return gtk_separator_menu_item_new();
    case Kind::Plain:
      widget = gtk_menu_item_new_with_label(entry.label.c_str());
      break;
    case Kind::Check:
      widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), marked(served) ? TRUE : FALSE);
      break;
    case Kind::Image: {
      // Menu entries with a picture exist in GTK 3 only as the deprecated image item.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      widget = gtk_image_menu_item_new_with_label(entry.label.c_str());
      if (cairo_surface_t* surface = pictures.of(entry.image).surface) {
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_surface(surface));
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      break;
    }
  }
  // Connected after the mark is set: setting it activates the item, which is no click.
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* click = static_cast<FallbackClick*>(data);
        click->server->click(*click->entry, gtk_get_current_event_time());
      }),
      new FallbackClick{&server, &served}, +[](gpointer data, GClosure*) { delete static_cast<FallbackClick*>(data); },
      GConnectFlags{});
  return widget;
}

// The label guide tells panels how wide the label may get, so that they can keep room
// for it: at least two digits.
std::string label_guide(const std::string& title) { return std::string(title.size() < 2 ? 2 : title.size(), '8'); }

// What the item's menu shows: the served entries beside the menu they were made from,
// and the fallback icon's GtkMenu while one is open.
struct ServedMenu {
  std::unique_ptr<MenuServer> server;
  TrayMenu shown;
  std::vector<std::shared_ptr<MenuClick>> clicks;  // each entry's, in the same order; null for separators
  DotPictures pictures;
  GtkWidget* popup = nullptr;  // our reference on the fallback icon's menu

  explicit ServedMenu(std::string path) : server(std::make_unique<MenuServer>(std::move(path))) {}
  ServedMenu(const ServedMenu&) = delete;
  ServedMenu& operator=(const ServedMenu&) = delete;
  ~ServedMenu() { drop_popup(); }

  // Turns the shown menu into the next one with as few changes to its entries as can be.
  // Returns the id of the entry that opens the window, or nothing when there is none.
  const std::string* update(const TrayMenu& next, Clicks& item_clicks);

  void drop_popup() {
    if (!popup) return;
    gtk_widget_destroy(popup);
    g_object_unref(popup);
    popup = nullptr;
  }

  void open_popup(GtkStatusIcon* icon, guint button, guint32 time) {
    // Made anew on each opening from what is served then; no menu for it is kept in step
    // in between, which would cost every change a second menu's work.
    drop_popup();
    popup = gtk_menu_new();
    g_object_ref_sink(popup);
    for (std::size_t i = 0; i < shown.size(); ++i)
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), fallback_entry(shown[i], *server, server->at(i), pictures));
    gtk_widget_show_all(popup);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(popup), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

 private:
  std::unique_ptr<Entry> make(const TrayMenuItem& entry, Clicks& item_clicks, std::shared_ptr<MenuClick>& click) {
    click = entry.kind == TrayMenuItem::Kind::Separator ? nullptr
                                                         : std::make_shared<MenuClick>(MenuClick{&item_clicks, entry.id});
    return exported_entry(*server, entry, click, pictures);
  }
  // Gives an entry of the same kind the next one's label, id and picture; only what
  // differs is touched, as each change goes out to the panel. The mark is not here: a
  // click flips it by itself, so it is compared with the entry, not with the shown menu.
  void update_entry(std::size_t at, const TrayMenuItem& was, const TrayMenuItem& next) {
    Entry& entry = server->at(at);
    if (was.label != next.label) server->set(entry, LABEL, exported_label(next.label));
    if (clicks[at] && was.id != next.id) clicks[at]->id = next.id;
    if (next.kind == TrayMenuItem::Kind::Image && was.image != next.image)
      server->set(entry, ICON_DATA, pictures.of(next.image).png);
  }
};

const std::string* ServedMenu::update(const TrayMenu& next, Clicks& item_clicks) {
  const std::vector<MenuEdit> edits = menu_edits(shown, next);
  // An open fallback menu would show entries that are no more; it closes.
  if (!edits.empty()) drop_popup();
  // Entries in and out all sit at one place after the pairs (see menu_edits): they go in
  // or out as one run. Only the entries edited are copied from the next menu (a bot's
  // entry carries its picture's pixels).
  std::size_t removed = 0;
  std::size_t at = 0;
  std::vector<std::unique_ptr<Entry>> inserted;
  std::vector<std::shared_ptr<MenuClick>> inserted_clicks;
  TrayMenu inserted_entries;
  for (const MenuEdit& edit : edits) {
    switch (edit.op) {
      case MenuEdit::Op::Update:
        update_entry(edit.at, shown[edit.at], next[edit.at]);
        shown[edit.at] = next[edit.at];
        break;
      case MenuEdit::Op::Replace:
        server->replace(edit.at, make(next[edit.at], item_clicks, clicks[edit.at]));
        shown[edit.at] = next[edit.at];
        break;
      case MenuEdit::Op::Insert:
        if (inserted.empty()) at = edit.at;
        inserted_clicks.emplace_back();
        inserted.push_back(make(next[edit.at], item_clicks, inserted_clicks.back()));
        inserted_entries.push_back(next[edit.at]);
        break;
      case MenuEdit::Op::Remove:
        at = edit.at;
        ++removed;
        break;
    }
  }
  if (removed) {
    server->erase(at, removed);
    const auto first = static_cast<std::ptrdiff_t>(at);
    const auto last = static_cast<std::ptrdiff_t>(at + removed);
    clicks.erase(clicks.begin() + first, clicks.begin() + last);
    shown.erase(shown.begin() + first, shown.begin() + last);
  }
  if (!inserted.empty()) {
    server->insert(at, std::move(inserted));
    clicks.insert(clicks.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(inserted_clicks.begin()),
                  std::make_move_iterator(inserted_clicks.end()));
    shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(inserted_entries.begin()),
                 std::make_move_iterator(inserted_entries.end()));
  }

  const std::string* open = nullptr;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].kind == TrayMenuItem::Kind::Check) set_mark(*server, server->at(i), shown[i].checked);
    if (!open && is_open_entry(shown[i])) open = &shown[i].id;
  }
  return open;
}

// An XEmbed tray exists only on X11. Elsewhere (a Wayland session) GTK's status icon has
// no window to draw in and GTK complains about it; there is nothing to fall back to, and
// the item waits for a watcher as everywhere.
bool x11_display() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

// The item's object path: the app id made a path element (no dots allowed there), where
// panels have always found it.
std::string item_path() {
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : std::string_view(build::APP_ID)) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";

// The StatusNotifierItem as the panels read it, with the Ayatana label that some of them
// draw beside the icon, and the method through which a Wayland desktop hands over the
// activation token for the click that follows.
constexpr const char* ITEM_INTROSPECTION = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="Activate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/></method>
    <method name="XAyatanaSecondaryActivate"><arg type="u" name="timestamp" direction="in"/></method>
    <method name="Scroll"><arg type="i" name="delta" direction="in"/><arg type="s" name="orientation" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg type="s" name="token" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
    <signal name="XAyatanaNewLabel"><arg type="s" name="label"/><arg type="s" name="guide"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_INTROSPECTION, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, ITEM_INTERFACE) : nullptr;
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// The item's icon files, as PNG files in the folder of this process.
struct Tray::IconFolder {
  TrayIconFolder files;

  IconFolder() : files(runtime_dir(), g_get_tmp_dir(), build::APP_ID) {}

  static std::string runtime_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime ? runtime : "";
  }
  const std::string& path() const { return files.path(); }

  // Writes the image as a PNG under a name not used before; returns the icon's name
  // (the file name without ".png"), or nothing when it cannot be written.
  std::string write(const RgbaImage& image) {
    if (files.path().empty()) return {};  // no icon file then: the item takes a theme icon
    GdkPixbuf* pixbuf = pixbuf_of(image);
    if (!pixbuf) return {};
    const std::string name = files.next_name();
    const std::string file = files.file_of(name);
    const std::string part = file + ".part";
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, part.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved || std::rename(part.c_str(), file.c_str()) != 0) {
      g_clear_error(&error);
      ::unlink(part.c_str());
      return {};
    }
    return name;
  }

  void drop(const std::string& name) { files.drop(name); }
};

struct Tray::Item {
  IconFolder& folder;
  Clicks& clicks;
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  std::unique_ptr<ServedMenu> served;
  std::string icon;        // the icon's name in the folder, empty for the theme's icon
  std::string title = TRAY_TOOLTIP;
  std::string label;       // the count beside the icon, "" for none
  std::string open_id;     // the entry that opens the window, empty while there is none
  bool active = true;
  GVariant* pixmaps = nullptr;       // IconPixmap, ours
  GtkStatusIcon* fallback = nullptr; // the XEmbed icon while no watcher runs (X11)

  Item(IconFolder& f, Clicks& c) : folder(f), clicks(c) {}
  ~Item() {
    drop_fallback();
    if (registration) {
      // Passive first, so that panels hide it at once, then off the bus.
      active = false;
      emit("NewStatus", g_variant_new("(s)", "Passive"));
      g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    served.reset();
    if (pixmaps) g_variant_unref(pixmaps);
    if (bus) g_object_unref(bus);
    folder.drop(icon);
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // Puts the item on the bus at its path, with its menu beside it.
  bool export_item() {
    served = std::make_unique<ServedMenu>(item_path() + "/Menu");
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusInterfaceInfo* info = item_interface_info();
    if (!bus || !info) return true;  // no session bus: an item nobody can show, as with no panel
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    GError* error = nullptr;
    registration = g_dbus_connection_register_object(bus, item_path().c_str(), info, &vtable, this, nullptr, &error);
    if (!registration) {
      std::fprintf(stderr, "tray: the item could not be put on the bus: %s\n", error ? error->message : "");
      g_clear_error(&error);
      return false;
    }
    return true;
  }

  // Tells the running watcher about the item; a panel that starts (or restarts) later is
  // told when its watcher appears.
  void register_with_watcher() {
    if (!registration) return;
    g_dbus_connection_call(bus, WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item_path().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  void emit(const char* signal, GVariant* parameters = nullptr) {
    if (!registration) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, item_path().c_str(), ITEM_INTERFACE, signal, parameters, nullptr);
  }

  void set_title(const std::string& text) {
    if (text == title) return;
    title = text;
    emit("NewTitle");
    emit("NewToolTip");
    if (fallback) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_tooltip_text(fallback, title.c_str());
      gtk_status_icon_set_title(fallback, title.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }

  void set_label(const std::string& text) {
    if (text == label) return;
    label = text;
    emit("XAyatanaNewLabel", g_variant_new("(ss)", label.c_str(), label_guide(label).c_str()));
  }

  void update(const TrayMenu& next) {
    const std::string* open = served->update(next, clicks);
    open_id = open ? *open : std::string();
  }

  // A click on the item itself (where the panel forwards it rather than opening the menu)
  // and a middle click open the window, as "Vantel öffnen" does.
  void activate(guint32 time) {
    if (!open_id.empty()) clicks.post(open_id, time);
  }

  // --- the XEmbed fallback ---

  // Made from the pixels in memory: GTK's own way loads the file through the icon theme,
  // and aborts the process where images cannot be loaded (a session without a MIME
  // database). It shows the title as its tooltip and opens the served menu on a click.
  void make_fallback() {
    if (fallback || !x11_display()) return;
    GdkPixbuf* pixbuf = pixbuf_of(panel_icon(menu_bar_icon()));
    if (!pixbuf) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    fallback = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_tooltip_text(fallback, title.c_str());
    gtk_status_icon_set_title(fallback, title.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    g_signal_connect(fallback, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer self) {
                       static_cast<Item*>(self)->served->open_popup(icon, 1, gtk_get_current_event_time());
                     }),
                     this);
    g_signal_connect(fallback, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint32 time, gpointer self) {
                       static_cast<Item*>(self)->served->open_popup(icon, button, time);
                     }),
                     this);
  }

  void drop_fallback() {
    if (!fallback) return;
    if (served) served->drop_popup();
    g_signal_handlers_disconnect_by_data(fallback, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(fallback, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(fallback);
    fallback = nullptr;
  }

  bool fallback_embedded() const {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return fallback != nullptr && gtk_status_icon_is_embedded(fallback);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // --- the bus side ---

  GVariant* property(const gchar* name) {
    auto text = [](const std::string& value) { return g_variant_new_string(value.c_str()); };
    if (std::strcmp(name, "Category") == 0) return g_variant_new_string("Communications");
    if (std::strcmp(name, "Id") == 0) return g_variant_new_string(build::APP_ID);
    if (std::strcmp(name, "Title") == 0) return text(title);
    if (std::strcmp(name, "Status") == 0) return g_variant_new_string(active ? "Active" : "Passive");
    if (std::strcmp(name, "WindowId") == 0) return g_variant_new_int32(0);
    if (std::strcmp(name, "IconThemePath") == 0) return text(icon.empty() ? std::string() : folder.path());
    if (std::strcmp(name, "IconName") == 0) return text(icon.empty() ? std::string("mail-unread") : icon);
    if (std::strcmp(name, "IconPixmap") == 0) return pixmaps ? g_variant_ref(pixmaps) : no_pixmaps();
    if (std::strcmp(name, "OverlayIconPixmap") == 0 || std::strcmp(name, "AttentionIconPixmap") == 0)
      return no_pixmaps();
    if (std::strcmp(name, "OverlayIconName") == 0 || std::strcmp(name, "AttentionIconName") == 0 ||
        std::strcmp(name, "AttentionMovieName") == 0)
      return g_variant_new_string("");
    if (std::strcmp(name, "ToolTip") == 0)
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title.c_str(), "");
    // Panels open the menu on a click on the item; those that call Activate instead get
    // the window.
    if (std::strcmp(name, "ItemIsMenu") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "Menu") == 0) return g_variant_new_object_path(served->server->path().c_str());
    if (std::strcmp(name, "XAyatanaLabel") == 0) return text(label);
    if (std::strcmp(name, "XAyatanaLabelGuide") == 0) return text(label_guide(label));
    if (std::strcmp(name, "XAyatanaOrderingIndex") == 0) return g_variant_new_uint32(0);
    return nullptr;
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self) {
    return static_cast<Item*>(self)->property(name);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Item*>(data);
    // Answered first: what a click does may take the item away.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::strcmp(method, "ProvideXdgActivationToken") == 0) {
      const gchar* token = nullptr;
      g_variant_get(parameters, "(&s)", &token);
      self->clicks.tokens.provided(token ? token : "");
    } else if (std::strcmp(method, "Activate") == 0 || std::strcmp(method, "SecondaryActivate") == 0) {
      self->activate(0);
    } else if (std::strcmp(method, "XAyatanaSecondaryActivate") == 0) {
      guint32 time = 0;
      g_variant_get(parameters, "(u)", &time);
      self->activate(time);
    }
    // ContextMenu and Scroll: the panel shows the served menu itself; scrolling does nothing.
  }
};

Tray::Tray(Proxy proxy) : proxy_(std::move(proxy)), clicks_(std::make_unique<Clicks>(Clicks{proxy_, {}, false})) {
  // Panels that host StatusNotifierItems run (or start) the watcher under this name.
  watcher_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->watcher_present_ = true;
        if (!self->item_) return;
        self->item_->drop_fallback();
        self->item_->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        // The panel went (it restarts, say): whoever takes the name next knows nothing of
        // the item and is told when it appears. Meanwhile an XEmbed tray may show it.
        self->watcher_present_ = false;
        if (self->item_) self->item_->make_fallback();
      },
      this, nullptr);
}

Tray::~Tray() {
  close();
  if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
}

void Tray::close() {
  item_.reset();
  folder_.reset();
}

bool Tray::shown() const {
  if (!item_) return false;
  return watcher_present_ || item_->fallback_embedded();
}

bool Tray::set(const TrayMenu& menu, const std::string& title) {
  if (!item_) {
    if (!folder_) folder_ = std::make_unique<IconFolder>();
    clicks_->x11 = x11_display();
    auto item = std::make_unique<Item>(*folder_, *clicks_);
    // The icon is a template meant to be tinted by the system (black in the alpha). Linux
    // panels draw PNG icons as they are, and the app cannot know the panel's colour (its
    // theme is the panel's, not ours: GNOME's top bar is dark under a light theme). So the
    // panel gets the shape in near-white with a thin dark rim: the light inside carries it
    // on dark panels, the rim draws its outline on light ones. Without an icon file the
    // item names a generic mail icon from the panel's theme rather than none.
    item->icon = folder_->write(panel_icon(menu_bar_icon()));
    if (!item->export_item()) return false;
    item_ = std::move(item);
    if (watcher_present_)
      item_->register_with_watcher();
    else
      item_->make_fallback();
  }
  item_->update(menu);
  item_->set_label(title);
  item_->set_title(title.empty() ? std::string(TRAY_TOOLTIP) : std::string(TRAY_TOOLTIP) + " (" + title + ")");
  return true;
}

void Tray::remove() { item_.reset(); }

}  // namespace vantel::gtk
