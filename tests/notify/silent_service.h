// A name owner that never answers: owns org.freedesktop.Notifications on a bus and drops every
// call to it, as a hung notification service would.
#pragma once

#include <gio/gio.h>

#include <string>

namespace zelqo::test {

// Owns org.freedesktop.Notifications on a bus and drops every call to it unanswered.
class SilentService {
 public:
  explicit SilentService(const std::string& address) {
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!conn_) return;
    g_dbus_connection_add_filter(conn_, &SilentService::drop, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(r);
    }
  }
  ~SilentService() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  bool owned() const { return owned_; }

 private:
  static GDBusMessage* drop(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(m);
      return nullptr;
    }
    return m;
  }
  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
};

}  // namespace zelqo::test
