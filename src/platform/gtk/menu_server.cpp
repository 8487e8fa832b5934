/*
 * Answers a panel's D-Bus calls from a flat list of entries and signals what has changed. Edits
 * take effect in the list at once and only note what to announce; a single idle callback turns the
 * notes into signals. An entry is reachable by position in the list, which owns it, and by id in a
 * map of plain pointers, so every edit has to keep the two in step. Calls from the bus find
 * entries by id and build replies from the stored properties, while clicks go the other way, from
 * the bus to an entry's handler.
 */
#include "platform/gtk/menu_server.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vantel::gtk {

namespace {

// Must equal the interface name in the XML below: the lookup goes by it, and without a match
// nothing is put on the bus.
constexpr const char* INTERFACE = "com.canonical.dbusmenu";

// GIO checks incoming calls against this description before passing them on, which is why
// on_method unpacks its parameters without testing their types. A signature changed here needs the
// same change in the matching g_variant_get and g_variant_new format strings.
constexpr const char* INTROSPECTION = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// Gives null when the XML does not parse or lacks the interface. The result belongs to the node.
GDBusInterfaceInfo* interface_info() {
  // Parsed once and kept for the life of the process, since the returned interface info points
  // into it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, INTERFACE) : nullptr;
}

// An empty list of names asks for all properties, so callers that mean "none" must not get here
// with an empty list.
bool wanted(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Builds a floating a{sv} dictionary. The map holds real references, so the builder adds its own
// and the stored values outlive the reply. Names the entry does not have are left out without an
// error.
GVariant* properties_of(const MenuServer::Properties& properties, const std::vector<std::string>& names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : properties)
    if (wanted(names, name)) g_variant_builder_add(&builder, "{sv}", name.c_str(), value);
  return g_variant_builder_end(&builder);
}

// The "&s" format lends pointers into the array; copying them into strings lets the caller release
// the array straight afterwards.
std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

}  // namespace

// Releases the map's one reference per value and the cached layout part. The server's id map does
// not own entries, so an id has to leave it before its entry is destroyed.
MenuServer::Entry::~Entry() {
  for (auto& [name, value] : properties) g_variant_unref(value);
  if (node) g_variant_unref(node);
}

// A failure here is not fatal: registration_ stays 0, edits still work on the list, and flush
// sends nothing. GIO calls the handlers in the thread-default main context of the constructing
// thread, and nothing here locks, so edits belong on that same thread.
MenuServer::MenuServer(std::string path) : path_(std::move(path)) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusInterfaceInfo* info = interface_info();
  if (!bus_ || !info) return;
  // No setter is given, as the properties in the interface are all read-only.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  GError* error = nullptr;
  registration_ = g_dbus_connection_register_object(bus_, path_.c_str(), info, &vtable, this, nullptr, &error);
  if (!registration_) {
    g_printerr("The tray menu could not be put on the bus: %s\n", error ? error->message : "");
    g_clear_error(&error);
  }
}

// Both the idle callback and the registered object carry a plain pointer to this server, so they
// are withdrawn before the members go. Unregistering needs the connection, so that reference is
// dropped last.
MenuServer::~MenuServer() {
  if (idle_) g_source_remove(idle_);
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  if (bus_) g_object_unref(bus_);
}

std::unique_ptr<MenuServer::Entry> MenuServer::make(std::initializer_list<std::pair<const char*, GVariant*>> properties,
                                                    std::function<void(Entry&, guint32)> clicked) {
  auto entry = std::make_unique<Entry>();
  for (const auto& [name, value] : properties) {
    // A null value means the property is absent, so a caller can pass an optional one without a
    // branch of its own.
    if (!value) continue;
    GVariant*& slot = entry->properties[name];
    // When a name is given twice the later value wins, and the earlier reference is released here.
    if (slot) g_variant_unref(slot);
    slot = g_variant_ref_sink(value);
  }
  entry->clicked = std::move(clicked);
  return entry;
}

// Entries must not be null. An empty run returns early, so it causes no new revision.
void MenuServer::insert(std::size_t at, std::vector<std::unique_ptr<Entry>> entries) {
  if (entries.empty()) return;
  for (auto& entry : entries) {
    // Ids count upwards and are not handed out again after an erase, so a late click on a removed
    // entry finds nothing instead of hitting its successor.
    entry->id = next_id_++;
    // The pointer stays good through the moves below: moving a unique_ptr does not move the Entry
    // it owns.
    by_id_[entry->id] = entry.get();
  }
  // A position past the end appends: with 3 entries, 9 becomes 3.
  at = std::min(at, entries_.size());
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(entries.begin()),
                  std::make_move_iterator(entries.end()));
  layout_changed_ = true;
  schedule();
}

// The newcomer gets an id of its own, so to the panel it is another item and not the old one with
// new properties. Out of range, nothing changes and the passed entry is destroyed.
void MenuServer::replace(std::size_t at, std::unique_ptr<Entry> entry) {
  if (at >= entries_.size()) return;
  // Has to come before the assignment below, which destroys the old entry and its id with it.
  by_id_.erase(entries_[at]->id);
  entry->id = next_id_++;
  by_id_[entry->id] = entry.get();
  entries_[at] = std::move(entry);
  layout_changed_ = true;
  schedule();
}

void MenuServer::erase(std::size_t at, std::size_t count) {
  if (count == 0 || at >= entries_.size()) return;
  const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(at);
  // The count is cut to what is left, without adding it to the position, so a huge count cannot
  // overflow. With 5 entries, at 3 and count 10, two go.
  const auto last = first + static_cast<std::ptrdiff_t>(std::min(count, entries_.size() - at));
  for (auto it = first; it != last; ++it) by_id_.erase((*it)->id);
  entries_.erase(first, last);
  layout_changed_ = true;
  schedule();
}

// The returned value is borrowed from the entry and good only until that property is changed or
// removed; null means it is not set.
GVariant* MenuServer::get(const Entry& entry, const char* name) {
  const auto found = entry.properties.find(name);
  return found == entry.properties.end() ? nullptr : found->second;
}

void MenuServer::set(Entry& entry, const char* name, GVariant* value) {
  // Taking a reference first makes floating and already owned values alike from here on: this
  // function then either stores that reference or releases it.
  if (value) g_variant_ref_sink(value);
  const auto found = entry.properties.find(name);
  if (!value) {
    // Removing what is not there changes nothing, so nothing is announced.
    if (found == entry.properties.end()) return;
    g_variant_unref(found->second);
    entry.properties.erase(found);
  } else if (found != entry.properties.end()) {
    // Equal content counts as no change. The reference taken above is dropped, which also frees a
    // value the caller made just for this call.
    if (found->second == value || g_variant_equal(found->second, value)) {
      g_variant_unref(value);
      return;
    }
    g_variant_unref(found->second);
    found->second = value;
  } else {
    entry.properties.emplace(name, value);
  }
  changed(entry, name, value == nullptr);
}

// Only what changed goes out, and each property at most once per flush.
void MenuServer::changed(Entry& entry, const char* name, bool removed) {
  // The cached layout part holds the old properties; kept, it would go out again in the next
  // GetLayout.
  if (entry.node) {
    g_variant_unref(entry.node);
    entry.node = nullptr;
  }
  if (entry.id == 0) return;  // not served yet: it goes out whole with its layout
  // A name stands in one of the two lists at most, and the last change decides which. Setting
  // "label" and then removing it before the flush reports only the removal.
  auto drop = [name](std::vector<std::string>& names) { names.erase(std::remove(names.begin(), names.end(), name), names.end()); };
  drop(entry.updated);
  drop(entry.removed);
  (removed ? entry.removed : entry.updated).emplace_back(name);
  // Keeps the id in changed_ once, however many properties change before the flush.
  if (entry.pending) return;
  entry.pending = true;
  changed_.push_back(entry.id);
  schedule();
}

void MenuServer::click(Entry& entry, guint32 time) {
  if (entry.clicked) entry.clicked(entry, time);
}

// The first change of a turn queues the flush and later ones join it, since idle_ stays non-zero
// until the callback runs.
void MenuServer::schedule() {
  if (idle_) return;
  idle_ = g_idle_add(
      +[](gpointer self) {
        auto* server = static_cast<MenuServer*>(self);
        // Cleared before the flush: the source ends with this call, so the destructor must not try
        // to remove it, and a later change must be able to queue a new one.
        server->idle_ = 0;
        server->flush();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MenuServer::flush() {
  if (!changed_.empty()) {
    GVariantBuilder updated, removed;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    for (gint32 id : changed_) {
      const auto found = by_id_.find(id);
      if (found == by_id_.end()) continue;  // gone since; the new layout tells
      Entry& entry = *found->second;
      entry.pending = false;
      // The test is needed, not just thrift: properties_of takes an empty list as "all" and would
      // send the entry's whole set. Values are read now, so a property set twice in one turn goes
      // out once, with its last value.
      if (!entry.updated.empty()) {
        g_variant_builder_add(&updated, "(i@a{sv})", id, properties_of(entry.properties, entry.updated));
        entry.updated.clear();
      }
      if (!entry.removed.empty()) {
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
        for (const std::string& name : entry.removed) g_variant_builder_add(&names, "s", name.c_str());
        g_variant_builder_add(&removed, "(ias)", id, &names);
        entry.removed.clear();
      }
    }
    changed_.clear();
    if (registration_)
      g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), INTERFACE, "ItemsPropertiesUpdated",
                                    g_variant_new("(a(ia{sv})a(ias))", &updated, &removed), nullptr);
    else {
      // Emitting the signal would have used up both builders; without a registration they must be
      // freed by hand.
      g_variant_builder_clear(&updated);
      g_variant_builder_clear(&removed);
    }
  }
  if (layout_changed_) {
    layout_changed_ = false;
    // Raised before the signal, so the number announced is the one GetLayout then answers with.
    // Three inserts and an erase in one turn take it from 1 to 2 with one signal, whose parent 0
    // means the whole menu.
    ++revision_;
    if (registration_)
      g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), INTERFACE, "LayoutUpdated",
                                    g_variant_new("(ui)", revision_, 0), nullptr);
  }
}

// Gives an entry's (id, properties, children) part, with children always empty because the menu is
// flat. Only the unfiltered form is cached. That one is owned by the entry and a filtered one is
// floating; callers put either straight into a container, which takes the reference it needs in
// both cases.
GVariant* MenuServer::node(Entry& entry, const std::vector<std::string>& names) {
  if (!names.empty())
    return g_variant_new("(i@a{sv}@av)", entry.id, properties_of(entry.properties, names),
                         g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  if (!entry.node)
    entry.node = g_variant_ref_sink(g_variant_new("(i@a{sv}@av)", entry.id, properties_of(entry.properties, {}),
                                                  g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
  return entry.node;
}

// Parent 0 is the root, which has no Entry and is put together here; another id gives that entry's
// part, or null when unknown. As there is one level of children, depth 0 leaves them out and other
// values, such as 1 or -1, give the same full list.
GVariant* MenuServer::layout(gint32 parent, gint32 depth, const std::vector<std::string>& names) {
  if (parent != 0) {
    const auto found = by_id_.find(parent);
    return found == by_id_.end() ? nullptr : node(*found->second, names);
  }
  GVariantBuilder root;
  g_variant_builder_init(&root, G_VARIANT_TYPE_VARDICT);
  // Tells the panel that the root has children to show; an empty menu does not claim any.
  if (!entries_.empty() && wanted(names, "children-display"))
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (auto& entry : entries_) g_variant_builder_add(&children, "v", node(*entry, names));
  return g_variant_new("(ia{sv}av)", 0, &root, &children);
}

// Events other than "clicked" are accepted and ignored. False means the id is no longer in the
// menu.
bool MenuServer::handle_event(gint32 id, const gchar* event, guint32 time) {
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return false;
  if (std::strcmp(event, "clicked") == 0) click(*found->second, time);
  return true;
}

void MenuServer::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<MenuServer*>(data);
  // Each call gets exactly one answer, so a branch that uses this must return at once.
  auto unknown = [&](gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu entry %d", id);
  };
  if (std::strcmp(method, "GetLayout") == 0) {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const std::vector<std::string> wanted_names = strings_of(names);
    g_variant_unref(names);
    GVariant* layout = self->layout(parent, depth, wanted_names);
    if (!layout) return unknown(parent);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, layout));
  } else if (std::strcmp(method, "GetGroupProperties") == 0) {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const std::vector<std::string> wanted_names = strings_of(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
      // The root has no stored properties and is answered with an empty dictionary. Unknown ids
      // are skipped, so the reply can be shorter than the request.
      if (list[i] == 0) {
        g_variant_builder_add(&out, "(i@a{sv})", 0, properties_of({}, wanted_names));
      } else if (const auto found = self->by_id_.find(list[i]); found != self->by_id_.end()) {
        g_variant_builder_add(&out, "(i@a{sv})", list[i], properties_of(found->second->properties, wanted_names));
      }
    }
    // Not earlier: the list read in the loop points into this array.
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (std::strcmp(method, "GetProperty") == 0) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    const auto found = self->by_id_.find(id);
    GVariant* value = found == self->by_id_.end() ? nullptr : get(*found->second, name);
    // An unknown id and an unset property get the same error. So does id 0, since the root is not
    // in the id map.
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "No property %s on menu entry %d", name, id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (std::strcmp(method, "Event") == 0) {
    gint32 id = 0;
    const gchar* event = nullptr;
    guint32 time = 0;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, &time);
    // Answered first: a click may end the program.
    const bool known = self->by_id_.count(id) != 0;
    if (!known) return unknown(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->handle_event(id, event, time);
  } else if (std::strcmp(method, "EventGroup") == 0) {
    GVariant* events = g_variant_get_child_value(parameters, 0);
    struct Known {
      gint32 id;
      std::string event;
      guint32 time;
    };
    // Handled in three steps: sort the ids into known and unknown, answer, then run the clicks.
    // The event names are copied because the array that lends them is released before the clicks
    // run.
    std::vector<Known> known;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    g_variant_iter_init(&iter, events);
    gint32 id = 0;
    const gchar* event = nullptr;
    guint32 time = 0;
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, &time)) {
      if (self->by_id_.count(id))
        known.push_back(Known{id, event, time});
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Each id is looked up again, as an earlier click may have taken a later entry out. For clicks
    // on 4, 9 and 5 with 9 unknown, the reply lists 9 and then 4 and 5 run; if the handler of 4
    // erases 5, the second click does nothing.
    for (const Known& k : known) self->handle_event(k.id, k.event.c_str(), k.time);
  } else if (std::strcmp(method, "AboutToShow") == 0) {
    // No refresh is asked for, whatever the id: changes are announced by signals as they happen,
    // not prepared when the menu opens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (std::strcmp(method, "AboutToShowGroup") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", method);
  }
}

// The floating result is taken over by GIO. GIO passes on only properties declared in the XML, and
// the cases here cover those, so a property added there needs a case here too.
GVariant* MenuServer::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                                  gpointer) {
  if (std::strcmp(name, "Version") == 0) return g_variant_new_uint32(3);
  if (std::strcmp(name, "TextDirection") == 0) return g_variant_new_string("ltr");
  if (std::strcmp(name, "Status") == 0) return g_variant_new_string("normal");
  if (std::strcmp(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace vantel::gtk
