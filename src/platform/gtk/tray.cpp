#include "platform/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros would clash with the shell's own names.
#undef Status
#undef None
#endif

#include "build_settings.h"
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

// One shown entry: its widget and the click data its activate handler owns.
struct Shown {
  GtkWidget* widget = nullptr;
  MenuClick* click = nullptr;  // null for separators
  gulong handler = 0;
};

// The bots' dots, by their pixels: the menu's own copy as a surface, and the panel's
// as a PNG file. The dbusmenu exporter would encode the picture of every entry it is
// given; most bots share a few colours, so each is drawn and encoded once here, and the
// exporter is handed the PNG as it is.
class DotPictures {
 public:
  struct Picture {
    cairo_surface_t* surface = nullptr;  // null when the image has no pixels
    std::string png;                     // empty when it could not be encoded
  };
  DotPictures() = default;
  DotPictures(const DotPictures&) = delete;
  DotPictures& operator=(const DotPictures&) = delete;
  ~DotPictures() { clear(); }

  const Picture& of(const RgbaImage& image) {
    std::string key(image.pixels.begin(), image.pixels.end());
    key += std::to_string(image.width) + "x" + std::to_string(image.height);
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    // Colours come and go with the bots; a cache that grew past any real menu starts over.
    if (cache_.size() >= 256) clear();
    Picture& picture = cache_[key];
    if (GdkPixbuf* pixbuf = pixbuf_of(image)) {
      picture.surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, 1, nullptr);
      gchar* data = nullptr;
      gsize size = 0;
      if (gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr)) picture.png.assign(data, size);
      g_free(data);
      g_object_unref(pixbuf);
    }
    return picture;
  }

 private:
  void clear() {
    for (auto& [key, picture] : cache_)
      if (picture.surface) cairo_surface_destroy(picture.surface);
    cache_.clear();
  }
  std::unordered_map<std::string, Picture> cache_;
};

// The menu's own picture of a dot (shown when the fallback icon opens the menu): a
// surface, which the exporter leaves alone where it would encode a pixbuf.
void set_menu_picture(const Shown& shown, const DotPictures::Picture& picture) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto* item = GTK_IMAGE_MENU_ITEM(shown.widget);
  GtkWidget* current = gtk_image_menu_item_get_image(item);
  if (picture.surface && current && GTK_IS_IMAGE(current)) {
    gtk_image_set_from_surface(GTK_IMAGE(current), picture.surface);  // the same widget, a new picture
  } else {
    GtkWidget* widget = nullptr;
    if (picture.surface) {
      widget = gtk_image_new_from_surface(picture.surface);
      gtk_widget_show(widget);
    }
    gtk_image_menu_item_set_always_show_image(item, widget ? TRUE : FALSE);
    gtk_image_menu_item_set_image(item, widget);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The panel's picture of a dot, handed to the exporter's item of an entry in the menu.
void export_picture(const Shown& shown, const DotPictures::Picture& picture) {
  DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(shown.widget);
  if (!exported) return;
  if (!picture.surface || picture.png.empty()) {
    dbusmenu_menuitem_property_remove(exported, DBUSMENU_MENUITEM_PROP_ICON_DATA);
  } else {
    dbusmenu_menuitem_property_set_byte_array(exported, DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                              reinterpret_cast<const guchar*>(picture.png.data()), picture.png.size());
  }
}

// Setting the mark activates the item; that is not a click.
void set_mark(const Shown& shown, bool checked) {
  auto* check = GTK_CHECK_MENU_ITEM(shown.widget);
  if ((gtk_check_menu_item_get_active(check) != FALSE) == checked) return;
  g_signal_handler_block(shown.widget, shown.handler);
  gtk_check_menu_item_set_active(check, checked ? TRUE : FALSE);
  g_signal_handler_unblock(shown.widget, shown.handler);
}

// A new entry, its picture included; the panel's picture follows once the entry is in
// the menu (export_picture).
Shown menu_entry(const TrayMenuItem& entry, const Proxy& proxy, DotPictures& pictures) {
  using Kind = TrayMenuItem::Kind;
  // Labels without mnemonics: the dbusmenu exporter then doubles any '_' in them, so a
  // bot named "a_b" shows as such on the panel too.
  Shown shown;
  switch (entry.kind) {
    case Kind::Separator:
      shown.widget = gtk_separator_menu_item_new();
      return shown;
    case Kind::Plain:
      shown.widget = gtk_menu_item_new_with_label(entry.label.c_str());
      break;
    case Kind::Check:
      shown.widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
      break;
    case Kind::Image: {
      // Menu entries with a picture exist in GTK 3 only as the deprecated image item;
      // the dbusmenu exporter sends its image to the panel as a PNG.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      shown.widget = gtk_image_menu_item_new_with_label(entry.label.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
      set_menu_picture(shown, pictures.of(entry.image));
      break;
    }
  }
  shown.click = new MenuClick{proxy, entry.id};
  shown.handler = g_signal_connect_data(
      shown.widget, "activate", G_CALLBACK(on_activate), shown.click,
      +[](gpointer data, GClosure*) { delete static_cast<MenuClick*>(data); }, GConnectFlags{});
  if (entry.kind == Kind::Check) set_mark(shown, entry.checked);
  return shown;
}

// Gives an entry of the same kind the next one's label, id and picture; only what
// differs is touched, as each change goes out to the panel.
void update_entry(const Shown& shown, const TrayMenuItem& was, const TrayMenuItem& next, DotPictures& pictures) {
  if (was.label != next.label) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(shown.widget), next.label.c_str());
    // The exporter doubles the '_' of a label without mnemonics only when it first sees
    // the entry; a later label reaches it as it is, and the panel would take "a_b" for a
    // mnemonic. So it gets the label as it had sent it for a new entry.
    if (DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(shown.widget)) {
      std::string escaped;
      for (char c : next.label) escaped += c == '_' ? std::string("__") : std::string(1, c);
      dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_LABEL, escaped.c_str());
    }
  }
  if (shown.click && was.id != next.id) shown.click->id = next.id;
  if (next.kind == TrayMenuItem::Kind::Image && was.image != next.image) {
    const DotPictures::Picture& picture = pictures.of(next.image);
    set_menu_picture(shown, picture);
    export_picture(shown, picture);
  }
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

void popup_fallback_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer indicator) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
  if (!menu) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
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
  const gchar* title = app_indicator_get_title(indicator);
  gtk_status_icon_set_tooltip_text(icon, title ? title : TRAY_TOOLTIP);
  gtk_status_icon_set_title(icon, TRAY_TOOLTIP);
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
  GtkWidget* menu = nullptr;  // our reference on the attached menu
  std::string icon;           // the icon's name in the folder, empty for the theme's icon
  TrayMenu shown;             // what the menu shows, entry by entry
  std::vector<Shown> entries;  // their widgets, in the same order
  GtkWidget* open = nullptr;   // the entry a middle click on the item activates
  DotPictures pictures;

  explicit Item(IconFolder& f) : folder(f) {}
  // Turns the shown menu into the next one with as few changes to its entries as can be.
  void update(const TrayMenu& next, const Proxy& proxy);
  ~Item() {
    if (indicator) {
      // Passive first, so that panels hide it at once; the last reference then takes
      // the item off the bus.
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    folder.drop(icon);
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
};

void Tray::Item::update(const TrayMenu& next, const Proxy& proxy) {
  Item& item = *this;
  GtkMenuShell* shell = GTK_MENU_SHELL(item.menu);
  // Entries in and out all sit at one place after the pairs (see menu_edits); they are
  // booked at once, so that a long menu is not shifted once per entry.
  std::size_t removed = 0;
  std::vector<Shown> inserted;
  std::size_t at = 0;
  for (const MenuEdit& edit : menu_edits(item.shown, next)) {
    switch (edit.op) {
      case MenuEdit::Op::Update:
        update_entry(item.entries[edit.at], item.shown[edit.at], next[edit.entry], item.pictures);
        break;
      case MenuEdit::Op::Replace:
      case MenuEdit::Op::Insert: {
        if (edit.op == MenuEdit::Op::Replace) gtk_widget_destroy(item.entries[edit.at].widget);
        const Shown made = menu_entry(next[edit.entry], proxy, item.pictures);
        gtk_widget_show_all(made.widget);
        gtk_menu_shell_insert(shell, made.widget, static_cast<gint>(edit.at));
        if (next[edit.entry].kind == TrayMenuItem::Kind::Image) export_picture(made, item.pictures.of(next[edit.entry].image));
        if (edit.op == MenuEdit::Op::Replace) {
          item.entries[edit.at] = made;
        } else {
          if (inserted.empty()) at = edit.at;
          inserted.push_back(made);
        }
        break;
      }
      case MenuEdit::Op::Remove:
        gtk_widget_destroy(item.entries[edit.at + removed].widget);
        at = edit.at;
        ++removed;
        break;
    }
  }
  const auto first = item.entries.begin() + static_cast<std::ptrdiff_t>(at);
  if (removed) item.entries.erase(first, first + static_cast<std::ptrdiff_t>(removed));
  if (!inserted.empty()) item.entries.insert(first, inserted.begin(), inserted.end());
  item.shown = next;

  // A click flips a check item's mark by itself, so the widget, not the shown menu,
  // says what it shows now.
  GtkWidget* open = nullptr;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (next[i].kind == TrayMenuItem::Kind::Check) set_mark(item.entries[i], next[i].checked);
    if (!open && is_open_entry(next[i])) open = item.entries[i].widget;
  }
  // A middle click on the item (on panels that pass it on) opens the window.
  if (open != item.open) {
    app_indicator_set_secondary_activate_target(item.indicator, open);
    item.open = open;
  }
}

Tray::Tray(Proxy proxy) : proxy_(std::move(proxy)) {
  // Panels that host StatusNotifierItems run (or start) the watcher under this name.
  watcher_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<Tray*>(self)->watcher_present_ = true; },
      +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Tray*>(self)->watcher_present_ = false; }, this,
      nullptr);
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
  }

  if (!item_->menu) {
    // One menu for the item's life: the exporter follows its changes entry by entry,
    // where a new menu would be exported whole and the old one taken apart.
    item_->menu = gtk_menu_new();
    g_object_ref_sink(item_->menu);
    app_indicator_set_menu(item_->indicator, GTK_MENU(item_->menu));
  }
  item_->update(menu, proxy_);
  app_indicator_set_label(item_->indicator, title.c_str(), label_guide(title).c_str());
  const std::string text = title.empty() ? std::string(TRAY_TOOLTIP) : std::string(TRAY_TOOLTIP) + " (" + title + ")";
  set_title(item_->indicator, text);
  return true;
}

void Tray::remove() { item_.reset(); }

}  // namespace vantel::gtk
