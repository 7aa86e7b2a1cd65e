/*
 * Drives the Secret Service daemon over the session D-Bus so that tests can make, lock, unlock and
 * delete a keyring collection of their own and run the secret-tool command. Every D-Bus request
 * goes through call(), which uses one shared bus connection and a 10 second timeout. The
 * constructor opens a plain session, creates the collection through the daemon's master-password
 * interface and keeps its object path. lock() and unlock() confirm their outcome by reading the
 * collection's Locked property back. The secret-tool helpers run the command through popen and
 * judge it by its exit status.
 */
#include "keyring_helpers.h"

#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <sys/wait.h>

namespace zelqo::test {
namespace {

constexpr const char* kBus = "org.freedesktop.secrets";
constexpr const char* kService = "/org/freedesktop/secrets";
constexpr const char* kInternal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

GDBusConnection* bus() {
  // Fetched once, on the first call, and reused for the rest of the process; it is null when there
  // is no session bus, which the constructor checks first.
  static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return c;
}

GVariant* call(const char* path, const char* iface, const char* method, GVariant* args, const char* reply,
               std::string* error) {
  GError* e = nullptr;
  GVariant* v = g_dbus_connection_call_sync(bus(), kBus, path, iface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                            nullptr, &e);
  // A failed call leaves its message in `error` only when the caller passed one; the GError is
  // freed either way.
  if (!v && error) *error = std::string(method) + ": " + (e ? e->message : "failed");
  if (e) g_error_free(e);
  return v;
}

// A plain (unencrypted) session for handing the master password over.
std::string plain_session(std::string* error) {
  GVariant* v = call(kService, "org.freedesktop.Secret.Service", "OpenSession",
                     g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)", error);
  if (!v) return {};
  GVariant* out = nullptr;
  const char* path = nullptr;
  // The "&o" format borrows the path from `v`, so it is copied into a string before `v` is
  // released; the algorithm output is not needed for a plain session.
  g_variant_get(v, "(v&o)", &out, &path);
  std::string p = path;
  g_variant_unref(out);
  g_variant_unref(v);
  return p;
}

GVariant* secret_struct(const std::string& session, const std::string& password) {
  // The fields are the session path, empty parameters, the password bytes and the content type.
  return g_variant_new("(o@ay@ays)", session.c_str(),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                       "text/plain");
}

}  // namespace

// On every failure path_ stays empty and error_ says why, so callers test path() before using the
// collection.
KeyringCollection::KeyringCollection(const std::string& label, const std::string& password) : password_(password) {
  if (!bus()) {
    error_ = "no session bus";
    return;
  }
  std::string session = plain_session(&error_);
  if (session.empty()) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label.c_str()));
  GVariant* v = call(kService, kInternal, "CreateWithMasterPassword",
                     g_variant_new("(a{sv}@(oayays))", &props, secret_struct(session, password_)), "(o)", &error_);
  if (!v) return;
  const char* p = nullptr;
  g_variant_get(v, "(&o)", &p);
  path_ = p;
  g_variant_unref(v);
}

KeyringCollection::~KeyringCollection() {
  if (path_.empty()) return;
  // Unlocks before deleting, so a collection that a test left locked is still deleted; errors go
  // nowhere because a destructor cannot report them.
  unlock();
  if (GVariant* v = call(path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)", nullptr))
    g_variant_unref(v);
}

bool KeyringCollection::lock() {
  const char* paths[] = {path_.c_str()};
  GVariant* v = call(kService, "org.freedesktop.Secret.Service", "Lock",
                     g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)", &error_);
  if (!v) return false;
  g_variant_unref(v);
  // If the property cannot be read, the collection counts as not locked, so lock() returns false.
  return locked().value_or(false);
}

bool KeyringCollection::unlock() {
  std::string session = plain_session(&error_);
  if (session.empty()) return false;
  GVariant* v = call(kService, kInternal, "UnlockWithMasterPassword",
                     g_variant_new("(o@(oayays))", path_.c_str(), secret_struct(session, password_)), nullptr, &error_);
  if (!v) return false;
  g_variant_unref(v);
  // If the property cannot be read, the collection counts as still locked, so unlock() returns
  // false.
  return !locked().value_or(true);
}

std::optional<bool> KeyringCollection::locked() const {
  GVariant* v = call(path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", nullptr);
  if (!v) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  bool b = g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(v);
  return b;
}

std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
  // stderr is discarded. Any nonzero exit status gives none, including the one for nothing found.
  // Output is returned exactly as read, with no trimming.
  const std::string cmd = "secret-tool lookup service '" + service + "' username '" + account + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool secret_tool_store(const std::string& service, const std::string& account, const std::string& secret) {
  // The secret goes to the command's stdin; pclose ends that input and waits for the exit status.
  const std::string cmd = "secret-tool store --label=test service '" + service + "' username '" + account + "'";
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) return false;
  fwrite(secret.data(), 1, secret.size(), p);
  int status = pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zelqo::test
