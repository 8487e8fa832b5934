/*
 * Updates an installed package through PackageKit on the system bus, blocking the calling thread
 * until the result is known. packagekit_update gives the thread a main context and calls
 * update_over, which refreshes the lists, checks the offer against the repository's index,
 * resolves the package ids, updates, and asks dpkg what is installed. Each PackageKit step is one
 * run_transaction, in which signal handlers fill an Outcome while the thread runs its context.
 * That context must be the thread's default before the first transaction, because GDBus delivers
 * signals to the default context of the subscribing thread.
 */
#include "platform/gtk/packagekit.h"

#include <gio/gio.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "update/apt_index.h"
#include "update/package.h"
#include "update/tools.h"

namespace vantel::gtk {

namespace {

// Both the bus name and the main object's interface. Only CreateTransaction is called there; the
// rest goes to PK_TRANSACTION on the path it returns.
constexpr const char* PK_NAME = "org.freedesktop.PackageKit";
constexpr const char* PK_PATH = "/org/freedesktop/PackageKit";
constexpr const char* PK_TRANSACTION = "org.freedesktop.PackageKit.Transaction";

// PackageKit's enumerations (pk-enum.h), as they go over the bus; the rest are in
// update/package.h.
constexpr guint64 FILTER_NONE = guint64{1} << 1;
// Passed under the format 't', which reads a 64-bit argument, so the type has to stay guint64.
constexpr guint64 FLAG_ONLY_TRUSTED = guint64{1} << 1;
constexpr guint32 EXIT_SUCCESS_CODE = update::PK_EXIT_SUCCESS;
constexpr guint32 INFO_INSTALLED = 1;
constexpr guint32 ERROR_NOT_AUTHORIZED = update::PK_ERROR_NOT_AUTHORIZED;

// What one transaction said before it finished.
struct Outcome : update::TransactionEnd {
  std::vector<std::pair<guint32, std::string>> packages;  // (info, package id)
  // This or the inherited `vanished` ends the wait in run_transaction.
  bool finished = false;
};

// Takes over the error and frees it, so the caller must not read `e` afterwards.
std::string gerror_text(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

std::string reason(const Outcome& o) { return update::transaction_reason(o); }

// Runs inside g_main_context_iteration on the waiting thread, so the Outcome needs no lock. A
// signal whose parameters have another type is ignored.
void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* params, gpointer data) {
  auto* o = static_cast<Outcome*>(data);
  const std::string_view name = signal;
  if (name == "ErrorCode" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* details = nullptr;
    g_variant_get(params, "(u&s)", &o->error, &details);
    o->details = details ? details : "";
  } else if (name == "Package" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uss)"))) {
    guint32 info = 0;
    const gchar* id = nullptr;
    g_variant_get(params, "(u&s&s)", &info, &id, nullptr);
    // With the mask, 0x00050001 becomes 1 and equals INFO_INSTALLED in offered_id; unmasked it
    // would pass for a package that is not installed.
    o->packages.emplace_back(info & 0xFFFF, id ? id : "");  // the high half carries a severity
  } else if (name == "Finished" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    g_variant_get(params, "(uu)", &o->exit, nullptr);
    o->finished = true;
  } else if (name == "Destroy") {
    // A Destroy after Finished is the normal end. Without a Finished before it none will follow,
    // and the wait would not end.
    if (!o->finished) o->vanished = true;
  }
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
  const gchar* new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &new_owner);
  // The subscription is filtered to PK_NAME, so an empty new owner means that PackageKit left the
  // bus and its Finished will not come.
  if (new_owner == nullptr || *new_owner == '\0') static_cast<Outcome*>(data)->vanished = true;
}

// One PackageKit transaction: created, marked interactive (so polkit may ask the user's
// agent), the method called with `args` (a floating GVariant, consumed), and the thread's
// context run until the transaction finishes or PackageKit goes away.
Result<Outcome> run_transaction(GDBusConnection* bus, GMainContext* ctx, const char* method, GVariant* args) {
  // Sinking turns `args` into a reference held here, so the early return and the normal path can
  // both release it with a plain unref.
  g_variant_ref_sink(args);
  GError* e = nullptr;
  GVariant* created = g_dbus_connection_call_sync(bus, PK_NAME, PK_PATH, PK_NAME, "CreateTransaction", nullptr,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  if (created == nullptr) {
    g_variant_unref(args);
    return fail("PackageKit made no transaction: " + gerror_text(e));
  }
  const gchar* path_text = nullptr;
  g_variant_get(created, "(&o)", &path_text);
  const std::string path = path_text;
  g_variant_unref(created);

  Outcome outcome;
  // Subscribed before the method is called, since a short transaction could finish first and its
  // Finished would be lost. Both handlers write to `outcome` on this stack frame, so they have to
  // be gone before the return.
  const guint signals = g_dbus_connection_signal_subscribe(bus, PK_NAME, PK_TRANSACTION, nullptr, path.c_str(),
                                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_transaction_signal,
                                                           &outcome, nullptr);
  const guint owner = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", PK_NAME,
      G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &outcome, nullptr);

  const gchar* hints[] = {"interactive=true", nullptr};
  // A failure here is ignored: the transaction then runs without the hint.
  GVariant* hinted = g_dbus_connection_call_sync(bus, PK_NAME, path.c_str(), PK_TRANSACTION, "SetHints",
                                                 g_variant_new("(^as)", hints), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                 nullptr, nullptr);
  if (hinted) g_variant_unref(hinted);

  GVariant* called = g_dbus_connection_call_sync(bus, PK_NAME, path.c_str(), PK_TRANSACTION, method, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, -1, nullptr, &e);
  g_variant_unref(args);
  std::string call_error;
  if (called == nullptr) {
    // Has to be read before gerror_text frees the error.
    gchar* remote = g_dbus_error_get_remote_error(e);
    const std::string remote_name = remote ? remote : "";
    g_free(remote);
    call_error = gerror_text(e);
    // Refused before the transaction ran: the user (or the policy) said no.
    if (remote_name.find("RefusedByPolicy") != std::string::npos ||
        remote_name.find("NotAuthorized") != std::string::npos) {
      // Handed back as an Outcome, not as a failure, so callers see a refusal the same way as an
      // ErrorCode signal with this number.
      outcome.error = ERROR_NOT_AUTHORIZED;
      outcome.finished = true;
    }
  } else {
    // The blocking iteration sleeps until the context has something to dispatch, and only the
    // handlers called from it set the two flags.
    g_variant_unref(called);
    while (!outcome.finished && !outcome.vanished) g_main_context_iteration(ctx, TRUE);
  }
  // After unsubscribing, the context is run without blocking until it is empty, so that nothing
  // queued for this `outcome` is left to the next transaction.
  g_dbus_connection_signal_unsubscribe(bus, signals);
  g_dbus_connection_signal_unsubscribe(bus, owner);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  if (!call_error.empty() && outcome.error != ERROR_NOT_AUTHORIZED)
    return fail("the transaction failed: PackageKit refused " + std::string(method) + ": " + call_error);
  // Also returned when PackageKit vanished or reported a failure; the caller has to look at the
  // exit code and the error.
  return outcome;
}

// Command output ends in a newline: "amd64\n" becomes "amd64", which can then be compared with the
// index.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The id of the offered version among Resolve's answers, when it is not the installed one.
std::optional<std::string> offered_id(const Outcome& found, const std::string& package, const std::string& version) {
  // An id reads name;version;arch;data. For "vantel;1.4.2;amd64;x" a is 6 and b is 12, so the
  // version is the 5 characters from 7 on, "1.4.2". Both parts must match exactly, and an id
  // without a second semicolon is passed over.
  for (const auto& [info, id] : found.packages) {
    const std::size_t a = id.find(';');
    if (a == std::string::npos || id.substr(0, a) != package) continue;
    const std::size_t b = id.find(';', a + 1);
    if (b == std::string::npos || id.substr(a + 1, b - a - 1) != version) continue;
    if (info == INFO_INSTALLED) continue;
    return id;
  }
  return std::nullopt;
}

// Nothing is installed before step 4, so a return from an earlier step leaves the packages as they
// were.
Status<> update_over(GDBusConnection* bus, GMainContext* ctx, const update::UpdateOffer& offer,
                     const std::string& package, const std::string& repository) {
  // 1. Fresh lists. A refresh that fails for another reason than consent or our signature
  //    (another repository offline) still leaves ours as apt verified it.
  TRY_ASSIGN(const Outcome refresh, run_transaction(bus, ctx, "RefreshCache", g_variant_new("(b)", TRUE)));
  if (auto stop = update::refresh_stop_reason(refresh)) return fail(*stop);
  // The copy keeps only the TransactionEnd part of the Outcome. missing() captures it by reference
  // and can so name the failed refresh when the version turns out to be absent.
  std::optional<update::TransactionEnd> failed_refresh;
  if (refresh.exit != EXIT_SUCCESS_CODE) failed_refresh = refresh;
  const auto missing = [&] { return update::missing_version_reason(offer.version, failed_refresh, repository); };

  // 2. The signed index must hold the offered version with the manifest's digest, before
  //    anything is changed.
  TRY_ASSIGN(const std::string index, update::apt_index_text(repository));
  TRY_ASSIGN(const std::string arch, update::tool_output("dpkg", {"--print-architecture"}, 256));
  // Presence is tested first, so that an absent version is explained by missing() and not as a
  // digest error.
  if (!update::index_digest(index, package, offer.version, trimmed(arch))) return fail(missing());
  if (auto checked = update::check_index_digest(index, offer, package, trimmed(arch)); !checked)
    return fail(checked.error());

  // The sources package comes along when the repository has a newer one than installed:
  // a new key or address it ships reaches the users who update from the shell too.
  const std::string sources = update::sources_package(package);
  // A failed query is no error. Only the status "install ok installed" counts, so a removed
  // package that left its configuration behind gives an empty sources_now; "install ok installed
  // 1.2" gives "1.2".
  const auto sources_installed =
      update::tool_output("dpkg-query", {"--showformat=${Status} ${Version}", "--show", sources}, 4096);
  std::string sources_now;
  if (sources_installed && sources_installed->starts_with("install ok installed "))
    sources_now = trimmed(sources_installed->substr(std::string_view("install ok installed ").size()));
  const std::optional<std::string> sources_version =
      update::sources_version_to_take(index, sources, trimmed(arch), sources_now);

  // 3. The package id of exactly that version, as PackageKit knows it (and the sources
  //    package's of the version to take along).
  const gchar* names[] = {package.c_str(), sources_version ? sources.c_str() : nullptr, nullptr};
  // A null in the second slot of `names` ends the list early, so without a sources version only
  // the package itself is resolved.
  TRY_ASSIGN(const Outcome found,
             run_transaction(bus, ctx, "Resolve", g_variant_new("(t^as)", FILTER_NONE, names)));
  if (found.exit != EXIT_SUCCESS_CODE) return fail(reason(found));
  const std::optional<std::string> id = offered_id(found, package, offer.version);
  if (!id) return fail(missing());
  // When Resolve did not list that sources version, the update goes ahead without it.
  const std::optional<std::string> sources_id =
      sources_version ? offered_id(found, sources, *sources_version) : std::nullopt;

  // 4. The update, trusted packages only, in one transaction.
  const gchar* ids[] = {id->c_str(), sources_id ? sources_id->c_str() : nullptr, nullptr};
  TRY_ASSIGN(const Outcome updated,
             run_transaction(bus, ctx, "UpdatePackages", g_variant_new("(t^as)", FLAG_ONLY_TRUSTED, ids)));
  if (updated.exit != EXIT_SUCCESS_CODE) return fail(reason(updated));

  // 5. What dpkg now has.
  auto installed = update::tool_output("dpkg-query", {"--showformat=${Version}", "--show", package}, 4096);
  // dpkg has the last word even after a successful exit: if it still reports the old version, or
  // the query fails and gives "none", the update counts as failed.
  const std::string now = installed ? trimmed(*installed) : std::string("none");
  if (now != offer.version)
    return fail("the transaction failed: version " + now + " is installed instead of " + offer.version);
  return {};
}

}  // namespace

// Looks for a running service first, then for one the bus can start. A question that fails or gets
// no answer within 5000 ms counts as no.
bool packagekit_available() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  if (bus == nullptr) {
    g_clear_error(&e);
    return false;
  }
  bool found = false;
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", PK_NAME),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has;
    g_variant_unref(owned);
  }
  if (!found) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
    if (names) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &it);
      while (!found && g_variant_iter_next(it, "&s", &name)) found = std::string_view(name) == PK_NAME;
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
  }
  // Drops only this function's reference; g_bus_get_sync shares the connection within the process.
  g_object_unref(bus);
  return found;
}

Status<> packagekit_update(const update::UpdateOffer& offer, const std::string& package,
                           const std::string& repository) {
  // The transactions' signals come to a context of this thread's own.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  Status<> done;
  if (bus == nullptr) {
    done = fail("no system bus: " + gerror_text(e));
  } else {
    done = update_over(bus, ctx, offer, package, repository);
    g_object_unref(bus);
  }
  // Popped by the thread that pushed it, after the last transaction has ended.
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return done;
}

}  // namespace vantel::gtk
