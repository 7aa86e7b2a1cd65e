// The floor of a window: one GTK window with one WebKitGTK view showing the program's main page
// from the same embedded pages, at the main window's size and look (undecorated, transparent),
// with nothing else: no bridge, no states, no setup. Ends on SIGTERM or when the window closes.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "framework/assets/assets.h"

namespace {

// Built once on the first call from the embedded table; every request that serve handles shares
// this one store.
const zelqo::assets::AssetStore& store() {
  static const zelqo::assets::AssetStore s(zelqo::assets::embedded_table());
  return s;
}

// Answers each request on the program's scheme from the store. A path without a leading slash gets
// one, so "index.html" is looked up as "/index.html". A key that does not resolve, or resolves to
// no bytes, fails the request with G_IO_ERROR_NOT_FOUND.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string key = webkit_uri_scheme_request_get_path(request);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  auto resolved = store().resolve(key);
  auto bytes = resolved ? store().get(*resolved) : std::nullopt;
  if (!bytes) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // g_bytes_new copies the data, so the stream can still be read after the local optional is gone;
  // the stream holds its own reference, so both local references can be dropped after finish.
  GBytes* b = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()),
                                   std::string(zelqo::assets::mime_type(*resolved)).c_str());
  g_object_unref(stream);
  g_bytes_unref(b);
}

// Returning G_SOURCE_REMOVE drops the SIGTERM source after it fires once.
gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  const std::string scheme(zelqo::assets::kScheme);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zelqo");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  // The window can be transparent only when the screen offers an RGBA visual; without one it stays
  // opaque.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  // Fully transparent, so the page's own background decides what shows.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the window ends gtk_main, so main returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, (scheme + "://" + std::string(zelqo::assets::kSchemeHost) + "/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
