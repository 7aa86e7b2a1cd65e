/*
 * Shows a file in the desktop's file manager. It first asks a FileManager1 service on the session
 * bus to open the folder with the file selected. When that service cannot be reached or the call
 * fails, it opens the file's parent folder with the default handler for its URI. Each GLib object
 * and string it takes is released on every way out.
 */
#include <gio/gio.h>

#include <string>

#include "platform/files.h"

namespace zelqo_desktop_lib::platform {

namespace {

constexpr int kCallTimeoutMs = 5000;

std::string take_message(GError*& error, const char* fallback) {
  std::string m = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return m;
}

// org.freedesktop.FileManager1.ShowItems([uri], ""): a file manager that implements it opens
// the folder with the file selected.
bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  // Blocks for up to kCallTimeoutMs (5 s). Any D-Bus error, including no service owning the name,
  // gives false so that the caller falls back.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

zelqo::Status<> reveal_in_file_manager(const std::filesystem::path& file) {
  GFile* f = g_file_new_for_path(file.c_str());
  char* uri = g_file_get_uri(f);
  // The parent is taken before f is released and is kept only for the fallback; a path at the root
  // has none.
  GFile* parent = g_file_get_parent(f);
  const std::string file_uri = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  if (!file_uri.empty() && show_items(file_uri)) {
    if (parent) g_object_unref(parent);
    return zelqo::ok_unit();
  }
  if (!parent) return zelqo::err(std::string("the file has no folder"));
  char* folder = g_file_get_uri(parent);
  g_object_unref(parent);
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(folder, nullptr, &error);
  g_free(folder);
  if (!opened) return zelqo::err(take_message(error, "the folder could not be opened"));
  return zelqo::ok_unit();
}

}  // namespace zelqo_desktop_lib::platform
