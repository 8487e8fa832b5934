#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "tray/icon_folder.h"
#include "tray/menu_bar_icon.h"
#include "tray/menu_command.h"
#include "tray/menu_diff.h"

namespace vantel::gtk {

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

// What a menu entry's activate handler needs: where to post and what.
struct MenuClick {
  Proxy proxy;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<MenuClick*>(data);
  // The loop may have ended; then the click is dropped.
  (void)click->proxy->post(shell_event::Menu{click->id});
}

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
  auto clicked = [&server, click](Entry& shown) {
    if (is_check(shown)) set_mark(server, shown, !marked(shown));
    // The loop may have ended; then the click is dropped.
    (void)click->proxy->post(shell_event::Menu{click->id});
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
        click->server->click(*click->entry);
      }),
      new FallbackClick{&server, &served}, +[](gpointer data, GClosure*) { delete static_cast<FallbackClick*>(data); },
      GConnectFlags{});
  return widget;
}

// The label guide tells panels how wide the label may get, so that they can keep room
// for it: at least two digits.
std::string label_guide(const std::string& title) { return std::string(title.size() < 2 ? 2 : title.size(), '8'); }

// The indicator, with its fallback of our own. When no StatusNotifierWatcher runs, the
// library falls back to an XEmbed tray icon (GtkStatusIcon) that it loads from the icon
// file through the theme; where images cannot be loaded (no MIME database) GTK aborts on
// that. Ours is made from the pixels in memory, shows the title as its tooltip and opens
// the same menu on a click.
struct VantelIndicator {
  AppIndicator parent;
};
struct VantelIndicatorClass {
  AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
G_DEFINE_TYPE(VantelIndicator, vantel_indicator, APP_INDICATOR_TYPE)
G_GNUC_END_IGNORE_DEPRECATIONS

constexpr const char* FALLBACK_KEY = "vantel-status-icon";
constexpr const char* MENU_KEY = "vantel-menu";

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
  const std::string* update(const TrayMenu& next, const Proxy& proxy);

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
  std::unique_ptr<Entry> make(const TrayMenuItem& entry, const Proxy& proxy, std::shared_ptr<MenuClick>& click) {
    click = entry.kind == TrayMenuItem::Kind::Separator ? nullptr : std::make_shared<MenuClick>(MenuClick{proxy, entry.id});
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

const std::string* ServedMenu::update(const TrayMenu& next, const Proxy& proxy) {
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
        server->replace(edit.at, make(next[edit.at], proxy, clicks[edit.at]));
        shown[edit.at] = next[edit.at];
        break;
      case MenuEdit::Op::Insert:
        if (inserted.empty()) at = edit.at;
        inserted_clicks.emplace_back();
        inserted.push_back(make(next[edit.at], proxy, inserted_clicks.back()));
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

void popup_fallback_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer indicator) {
  if (auto* menu = static_cast<ServedMenu*>(g_object_get_data(G_OBJECT(indicator), MENU_KEY)))
    menu->open_popup(icon, button, time);
}

// An XEmbed tray exists only on X11. Elsewhere (a Wayland session) GTK's status icon has
// no window to draw in and GTK complains about it; there is nothing to fall back to, and
// the item waits for a watcher as everywhere.
bool xembed_possible() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

GtkStatusIcon* make_fallback(AppIndicator* indicator) {
  if (!xembed_possible()) return nullptr;
  GdkPixbuf* pixbuf = pixbuf_of(panel_icon(menu_bar_icon()));
  if (!pixbuf) return nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  // The title as the library gives the icon on each later change of it (the count in it),
  // whether the icon is made before or after the first.
  const gchar* title = app_indicator_get_title(indicator);
  gtk_status_icon_set_tooltip_text(icon, title ? title : TRAY_TOOLTIP);
  gtk_status_icon_set_title(icon, title ? title : TRAY_TOOLTIP);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  g_signal_connect(icon, "activate",
                   G_CALLBACK(+[](GtkStatusIcon* i, gpointer ind) {
                     popup_fallback_menu(i, 1, gtk_get_current_event_time(), ind);
                   }),
                   indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(popup_fallback_menu), indicator);
  g_object_set_data(G_OBJECT(indicator), FALLBACK_KEY, icon);
  return icon;
}

void drop_fallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (icon == nullptr) return;  // none was made (no XEmbed tray on this display)
  g_object_set_data(G_OBJECT(indicator), FALLBACK_KEY, nullptr);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

void vantel_indicator_class_init(VantelIndicatorClass* klass) {
  klass->parent_class.fallback = make_fallback;
  klass->parent_class.unfallback = drop_fallback;
}
void vantel_indicator_init(VantelIndicator*) {}

AppIndicator* new_indicator(const std::string& id, const std::string& icon, const std::string& theme_path) {
  GObject* made = static_cast<GObject*>(g_object_new(vantel_indicator_get_type(), "id", id.c_str(), "category",
                                                     "Communications", "icon-name", icon.c_str(), nullptr));
  if (!made) return nullptr;
  if (!theme_path.empty()) app_indicator_set_icon_theme_path(APP_INDICATOR(made), theme_path.c_str());
  return APP_INDICATOR(made);
}

// Keeps the fallback icon's tooltip in step with the title.
void set_title(AppIndicator* indicator, const std::string& text) {
  app_indicator_set_title(indicator, text.c_str());
  if (auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator), FALLBACK_KEY))) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(icon, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

// Where the library exports the item: the app id turned into a path element (no dots
// allowed there).
std::string item_path() {
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : std::string_view(build::APP_ID)) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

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
  AppIndicator* indicator = nullptr;
  std::unique_ptr<ServedMenu> served;
  // The library registers the item only once it has a GtkMenu, and a middle click
  // activates a widget inside that menu. So it gets one of a single entry that opens the
  // window; the panel never sees it (MenuServer serves the menu instead).
  GtkWidget* anchor = nullptr;       // our reference on that menu
  GtkWidget* open_widget = nullptr;  // its entry
  MenuClick* open_click = nullptr;   // owned by the entry's handler
  bool open_target = false;          // whether a middle click opens the window now
  std::string icon;                  // the icon's name in the folder, empty for the theme's icon
  bool registered_here = false;      // whether the tray told the present watcher about it itself

  explicit Item(IconFolder& f) : folder(f) {}
  ~Item() {
    if (indicator) {
      g_object_set_data(G_OBJECT(indicator), MENU_KEY, nullptr);
      // Passive first, so that panels hide it at once.
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      // Then off the bus now rather than at the last reference: when the library lost the
      // watcher's appearance (see Tray::check_registration) it also lost a reference to the
      // indicator, which then never ends, and its object would keep the path from the next
      // item. Disposing runs again at the last reference; the library's dispose is safe to
      // repeat once it holds no menu server, which it would release a second time.
      g_object_set(indicator, "dbus-menu-server", nullptr, nullptr);
      g_object_run_dispose(G_OBJECT(indicator));
      g_object_unref(indicator);
    }
    if (anchor) {
      gtk_widget_destroy(anchor);
      g_object_unref(anchor);
    }
    folder.drop(icon);
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  void serve(const Proxy& proxy) {
    // The library's own path for the menu, so that the item looks as before on the bus.
    served = std::make_unique<ServedMenu>(item_path() + "/Menu");
    // Given before the GtkMenu, so that the library announces this path rather than
    // making a server of its own for that menu.
    g_object_set(indicator, "dbus-menu-server", served->server->handle(), nullptr);
    anchor = gtk_menu_new();
    g_object_ref_sink(anchor);
    open_widget = gtk_menu_item_new_with_label(TRAY_TOOLTIP);
    open_click = new MenuClick{proxy, {}};
    g_signal_connect_data(
        open_widget, "activate", G_CALLBACK(on_activate), open_click,
        +[](gpointer data, GClosure*) { delete static_cast<MenuClick*>(data); }, GConnectFlags{});
    gtk_widget_show(open_widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(anchor), open_widget);
    app_indicator_set_menu(indicator, GTK_MENU(anchor));
    g_object_set_data(G_OBJECT(indicator), MENU_KEY, served.get());
  }

  void update(const TrayMenu& next, const Proxy& proxy) {
    const std::string* open = served->update(next, proxy);
    if (open) open_click->id = *open;
    if (open_target != (open != nullptr)) {
      app_indicator_set_secondary_activate_target(indicator, open ? open_widget : nullptr);
      open_target = open != nullptr;
    }
  }
};

Tray::Tray(Proxy proxy) : proxy_(std::move(proxy)) {
  // Panels that host StatusNotifierItems run (or start) the watcher under this name.
  watcher_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->watcher_present_ = true;
        g_set_object(&self->bus_, bus);
        self->schedule_registration_check();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        self->watcher_present_ = false;
        // The panel went (it restarts, say): whoever takes the name next knows nothing of
        // the item, and a registration of ours went with the old one.
        if (self->item_) self->item_->registered_here = false;
      },
      this, nullptr);
}

Tray::~Tray() {
  close();
  if (check_source_) g_source_remove(check_source_);
  if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
  g_clear_object(&bus_);
}

void Tray::schedule_registration_check() {
  if (check_source_) g_source_remove(check_source_);
  check_source_ = g_timeout_add(
      REGISTRATION_GRACE_MS,
      +[](gpointer self) -> gboolean {
        static_cast<Tray*>(self)->check_source_ = 0;
        static_cast<Tray*>(self)->check_registration();
        return G_SOURCE_REMOVE;
      },
      this);
}

// The library learns of the watcher from a name watch and of the bus from an asynchronous
// bus lookup, and the two race. When the watch answers first (it happens on a loaded
// machine) the library asks for the watcher's proxy on a bus it does not have yet, gets
// none, and never registers the item, though it does export it once the bus arrives. So
// once both have had time to answer, an item the library is not connected with while a
// watcher is present is registered here, the way the library would have done it.
void Tray::check_registration() {
  if (!item_ || !item_->indicator || item_->registered_here || !watcher_present_ || !bus_) return;
  gboolean connected = FALSE;
  g_object_get(item_->indicator, "connected", &connected, nullptr);
  if (connected) return;
  std::fprintf(stderr, "tray: the indicator library did not register the item; registering it with the panel\n");
  item_->registered_here = true;
  g_dbus_connection_call(bus_, WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", item_path().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

void Tray::close() {
  item_.reset();
  folder_.reset();
}

bool Tray::shown() const {
  if (!item_ || !item_->indicator) return false;
  if (watcher_present_) return true;
  auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(item_->indicator), FALLBACK_KEY));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return icon != nullptr && gtk_status_icon_is_embedded(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool Tray::set(const TrayMenu& menu, const std::string& title) {
  if (!item_) {
    if (!folder_) folder_ = std::make_unique<IconFolder>();
    auto item = std::make_unique<Item>(*folder_);
    // The icon is a template meant to be tinted by the system (black in the alpha). Linux
    // panels draw PNG icons as they are, and the app cannot know the panel's colour (its
    // theme is the panel's, not ours: GNOME's top bar is dark under a light theme). So the
    // panel gets the shape in near-white with a thin dark rim: the light inside carries it
    // on dark panels, the rim draws its outline on light ones.
    item->icon = folder_->write(panel_icon(menu_bar_icon()));
    // Without an icon file: a generic mail icon from the panel's theme rather than no item.
    const std::string icon = item->icon.empty() ? "mail-unread" : item->icon;
    // The item's id is the app id; the library turns it into the object path
    // /org/ayatana/NotificationItem/io_vantel_Desktop (no dots allowed there) by itself.
    item->indicator = new_indicator(build::APP_ID, icon, item->icon.empty() ? std::string() : folder_->path());
    if (!item->indicator) return false;
    app_indicator_set_icon_full(item->indicator, icon.c_str(), TRAY_TOOLTIP);
    app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_ACTIVE);
    item_ = std::move(item);
    schedule_registration_check();
  }

  // One served tree for the item's life, changed entry by entry.
  if (!item_->served) item_->serve(proxy_);
  item_->update(menu, proxy_);
  app_indicator_set_label(item_->indicator, title.c_str(), label_guide(title).c_str());
  const std::string text = title.empty() ? std::string(TRAY_TOOLTIP) : std::string(TRAY_TOOLTIP) + " (" + title + ")";
  set_title(item_->indicator, text);
  return true;
}

void Tray::remove() { item_.reset(); }

}  // namespace vantel::gtk
