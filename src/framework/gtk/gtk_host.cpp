/*
 * Runs web-view windows on GTK 3 and WebKitGTK. GtkHost owns the web context, the asset scheme, a
 * queue of closures run on the main loop, the windows and the pending file choosers; GtkWebWindow
 * wraps one top-level window and its view. Page calls arrive as script messages, pass through
 * handle_bridge_message to the App, and their answers return through post_main to the waiting
 * reply. Events travel the other way, as scripts evaluated in the target views. Window signals
 * feed a tracked saved state, which is written to the store on close, on destroy and after the
 * loop ends.
 */
#include "framework/gtk/gtk_host.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros collide with our names.
#undef Status
#undef None
#undef Bool
#endif

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <deque>

#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/page_call.h"
#include "framework/line_reader.h"
#include "framework/url.h"

namespace zelqo::gtk {

namespace {

using ojson = nlohmann::ordered_json;

// A GLib-allocated string, freed with the holder.
struct GStr {
  char* p = nullptr;
  ~GStr() { g_free(p); }
  // A null pointer yields an empty string.
  std::string str() const { return p ? std::string(p) : std::string(); }
};

// Anything containing "://" loads as given; otherwise leading slashes are dropped and the rest
// goes under the asset host, so "/index.html" and "index.html" both become
// <scheme>://<host>/index.html.
std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(assets::kScheme) + "://" + std::string(assets::kSchemeHost) + "/" + path;
}

// The framework's own origin test for the bridge: only pages served by the asset scheme are ours.
bool is_local_page(const char* uri) {
  if (!uri) return false;
  // A URI that does not parse counts as foreign.
  auto u = parse_url(uri);
  return u && u->origin() == assets::scheme_origin();
}

Monitor to_monitor(GdkMonitor* m, int index) {
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  // An absent or empty model name falls back to "monitor-<index>", and a scale of zero or less
  // counts as 1.
  out.name = model && *model ? std::string(model) : "monitor-" + std::to_string(index);
  double s = gdk_monitor_get_scale_factor(m);
  if (s <= 0) s = 1;
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  // GDK speaks logical pixels; monitors are reported in physical ones.
  out.area = Rect{g.x * s, g.y * s, g.width * s, g.height * s};
  // For example, a work area at logical (0, 32) sized 1920x1048 at scale 2 becomes (0, 64) sized
  // 3840x2096.
  out.work_area = Rect{w.x * s, w.y * s, w.width * s, w.height * s};
  out.scale_factor = s;
  return out;
}

bool contains(const Rect& r, double x, double y) {
  // Half-open on the right and bottom, so a point on an edge shared by two monitors matches only
  // one of them.
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

std::vector<Monitor> all_monitors() {
  // No default display gives an empty list. Indices follow GDK's monitor order and supply the
  // fallback names.
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(to_monitor(m, i));
  return out;
}

std::optional<Monitor> monitor_at(double x, double y) {
  // The point is in physical pixels, like the scaled areas, and the first monitor that contains it
  // wins.
  for (const auto& m : all_monitors())
    if (contains(m.area, x, y)) return m;
  return std::nullopt;
}

// ---- signal handlers ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWebWindow*>(data);
  // The placement is stored while the window still exists.
  w->save_state();
  // The close request goes to the listener first; the window then closes.
  w->emit(WindowEventKind::CloseRequested);
  // FALSE lets GTK go on and destroy the window, which then reaches on_destroy.
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) { static_cast<GtkWebWindow*>(data)->on_destroyed(); }

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  // Only records the new geometry; FALSE leaves the event to GTK as usual.
  static_cast<GtkWebWindow*>(data)->note_geometry();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto st = e->new_window_state;
  // Only the maximized and full-screen bits are passed on.
  static_cast<GtkWebWindow*>(data)->note_state((st & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                                               (st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWebWindow*>(data)->emit(WindowEventKind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWebWindow*>(data)->emit(WindowEventKind::Unfocused);
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  // Extra double-click and triple-click events are not kept, so start_dragging gets the time and
  // root position of a real press.
  if (e->type == GDK_BUTTON_PRESS)
    static_cast<GtkWebWindow*>(data)->note_button(e->button, e->x_root, e->y_root, e->time);
  return FALSE;
}

// Navigation goes to the navigation hook and is allowed when there is none. New-window requests go
// to the new-window hook and are always ignored. A response the view can show keeps WebKit's
// default handling; any other response is downloaded only if the download hook agrees, and is
// refused without one. TRUE means the decision was made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<GtkWebWindow*>(data);
  const WindowHooks& hooks = w->hooks();
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string url = uri ? uri : "";
      bool allowed = hooks.navigation ? hooks.navigation(url) : true;
      if (allowed) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // No window is ever created inside the program.
      if (hooks.new_window) hooks.new_window(uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(rd)) return FALSE;
      // A type the view cannot show would become a download.
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(rd));
      bool allowed = hooks.download ? hooks.download(uri ? uri : "") : false;
      if (allowed) webkit_policy_decision_download(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Returning null means no view was created, so window.open gets no window; the hook only learns
// the URI.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<GtkWebWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (w->hooks().new_window) w->hooks().new_window(uri ? uri : "");
  return nullptr;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<GtkWebWindow*>(data);
  // TRUE marks the message as taken here; handle_bridge_message answers the reply later.
  w->host().handle_bridge_message(*w, value, reply);
  return TRUE;
}

void on_uri_scheme(WebKitURISchemeRequest* request, gpointer data) {
  // The host was registered as the user data in create.
  static_cast<GtkHost*>(data)->serve_asset(request);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The window whose view started it decides; a download without a known window is refused.
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebKitURIRequest* req = webkit_download_get_request(download);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  // The pointer is set in create_widgets and cleared on destroy, so the view of a window being
  // torn down yields no owner.
  auto* owner = view ? static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(view), "zelqo-window")) : nullptr;
  bool allowed = owner && owner->hooks().download && owner->hooks().download(uri ? uri : "");
  if (!allowed) webkit_download_cancel(download);
}

}  // namespace

// ---- the main-thread queue ----

struct GtkHost::Queue {
  // Guards items and closed. drain holds the lock only while it swaps out the batch, so queued
  // closures run unlocked and may post more.
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool closed = false;  // the host is gone: nothing more runs

  // Gets a heap-held shared_ptr, so the queue outlives the host while an idle is pending. Anything
  // posted while a batch runs finds items empty and adds a new idle. Each idle runs once.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<std::shared_ptr<Queue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock((*self)->mu);
      batch.swap((*self)->items);
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }
  // Drops the idle's reference when its source is removed.
  static void release(gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); }
};

// ---- windows ----

GtkWebWindow::GtkWebWindow(GtkHost& host, WindowConfig config, WindowHooks hooks)
    : host_(host), config_(std::move(config)), hooks_(std::move(hooks)) {}

// Handlers are disconnected first, so destroying the widget does not call on_destroyed on an
// object that is being deleted. The view's back pointer is cleared for on_download_started.
GtkWebWindow::~GtkWebWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
      g_object_set_data(G_OBJECT(view_), "zelqo-window", nullptr);
    }
    gtk_widget_destroy(window_);
  }
}

// Builds the window and view from config_ and applies the start modes chosen by the restore step.
// It then wires the bridge and the signals, shows the window and starts the load. related is a
// live view to share a web process with; when it is null, the view is made on the host's context.
void GtkWebWindow::create_widgets(WebKitWebView* related, bool maximize, bool fullscreen) {
  const WindowConfig& c = config_;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, c.title.c_str());
  gtk_widget_set_name(window_, c.label.c_str());
  // Hints that must be in place before the window is realized.
  if (!c.focusable) gtk_window_set_accept_focus(win, FALSE);
  if (!c.focus) gtk_window_set_focus_on_map(win, FALSE);
  if (c.skip_taskbar) {
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
  }
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_resizable(win, c.resizable);
  if (c.always_on_top) gtk_window_set_keep_above(win, TRUE);
  if (c.visible_on_all_workspaces) gtk_window_stick(win);
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script(bridge_script());
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // The detail "zelqo" matches window.webkit.messageHandlers.zelqo, which the bridge script posts
  // to.
  g_signal_connect(ucm, "script-message-with-reply-received::zelqo", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zelqo", nullptr);

  // One web process for all windows: each later view is related to the first.
  if (related)
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "related-view", related, nullptr));
  else
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "web-context", host_.web_context(), nullptr));
  // From here the view holds the only reference to the content manager.
  g_object_unref(ucm);
  // Lets on_download_started find this window from the view.
  g_object_set_data(G_OBJECT(view_), "zelqo-window", this);
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Every window.open reaches the new-window hook (which never opens one here), not only those
  // made during a click: a page that opens a sign-in page after an await must still get it.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  // Presses on the view are recorded for start_dragging.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // Every window signal passes this as its user data; the destructor disconnects them by that same
  // pointer.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  // Inner size; a window that cannot be resized takes the size its content asks for.
  if (!c.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(c.width), static_cast<int>(c.height));
  // Fractional sizes are truncated, so 800.7 becomes 800.
  gtk_window_set_default_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
  // Either minimum alone is enough, and the other defaults to 0. window_ already exists here, so
  // the call cannot fail.
  if (c.min_width || c.min_height) (void)set_min_size(c.min_width.value_or(0), c.min_height.value_or(0));
  // A position needs both coordinates; with only one set, centering applies if it was asked for.
  if (c.x && c.y) gtk_window_move(win, static_cast<int>(*c.x), static_cast<int>(*c.y));
  else if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (maximize) gtk_window_maximize(win);
  if (fullscreen) gtk_window_fullscreen(win);

  // Shown before the page starts loading (starting the web process takes a while), and the map
  // request sent now rather than when the loop next runs: whatever start-up work follows the
  // window's creation does not hold the window back.
  if (c.visible) {
    if (c.focus) gtk_widget_show(window_);
    else (void)show_inactive();
    gdk_display_flush(gtk_widget_get_display(window_));
  }
  // page_url sends a relative path to the asset scheme.
  webkit_web_view_load_uri(view_, page_url(c.url).c_str());
}

void GtkWebWindow::emit(WindowEventKind kind) {
  // Without an on_event hook, nothing happens.
  if (hooks_.on_event) hooks_.on_event(WindowEvent{kind});
}

// Runs from the destroy signal. The state is saved, and the widget pointers are dropped so later
// calls report a closed window. Listeners then hear Destroyed before the host moves this object to
// its closed list.
void GtkWebWindow::on_destroyed() {
  save_state();
  if (view_) g_object_set_data(G_OBJECT(view_), "zelqo-window", nullptr);
  window_ = nullptr;
  view_ = nullptr;
  std::string label = config_.label;
  emit(WindowEventKind::Destroyed);
  // The host moves this object into closed_ rather than freeing it, so it stays valid while this
  // handler returns.
  host_.forget_window(label);
}

void GtkWebWindow::note_geometry() {
  if (!window_) return;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  Rect now{double(x), double(y), double(w), double(h)};
  // Moved and Resized fire only when the values differ from the last configure.
  bool moved = now.x != last_rect_.x || now.y != last_rect_.y;
  bool resized = now.width != last_rect_.width || now.height != last_rect_.height;
  last_rect_ = now;
  // The tracked state is created here when no window-state event came first.
  if (!tracked_) tracked_ = window_state::SavedState{};
  // The normal placement is what comes back; a maximized or full-screen one is only a mode.
  if (!maximized_ && !fullscreen_) {
    tracked_->x = now.x;
    tracked_->y = now.y;
    tracked_->width = now.width;
    tracked_->height = now.height;
  }
  tracked_->decorations = gtk_window_get_decorated(GTK_WINDOW(window_));
  if (moved) emit(WindowEventKind::Moved);
  if (resized) emit(WindowEventKind::Resized);
}

// Only the mode flags change here, and the normal placement kept by note_geometry stays. Because
// maximized_ is set here, the configure events of a maximized window skip that placement. When no
// configure came first, the placement is seeded from the config, with a missing x or y as 0.
void GtkWebWindow::note_state(bool maximized, bool fullscreen) {
  maximized_ = maximized;
  fullscreen_ = fullscreen;
  if (!tracked_) {
    tracked_ = window_state::SavedState{};
    tracked_->width = config_.width;
    tracked_->height = config_.height;
    tracked_->x = config_.x.value_or(0);
    tracked_->y = config_.y.value_or(0);
  }
  tracked_->maximized = maximized;
  tracked_->fullscreen = fullscreen;
}

void GtkWebWindow::note_button(unsigned button, double x_root, double y_root, unsigned time) {
  last_press_ = Press{button, x_root, y_root, time};
}

void GtkWebWindow::save_state() {
  // Does nothing without a store, or before any geometry or state event. Otherwise the store is
  // written on every call, and a failed save is ignored.
  auto store = host_.options().window_state;
  if (!store || !tracked_) return;
  store->put(config_.label, *tracked_);
  (void)store->save();
}

Status<> GtkWebWindow::show() {
  // This and each operation below fail with "the window is closed" once on_destroyed has cleared
  // window_.
  if (!window_) return err(std::string("the window is closed"));
  gtk_widget_show(window_);
  return ok_unit();
}

Status<> GtkWebWindow::show_inactive() {
  if (!window_) return err(std::string("the window is closed"));
  GtkWindow* win = GTK_WINDOW(window_);
  // Focus-on-map is switched off only for this show and then restored, so the setting from
  // create_widgets stays.
  gboolean was = gtk_window_get_focus_on_map(win);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_widget_show(window_);
  gtk_window_set_focus_on_map(win, was);
  return ok_unit();
}

Status<> GtkWebWindow::hide() {
  if (!window_) return err(std::string("the window is closed"));
  gtk_widget_hide(window_);
  return ok_unit();
}

Status<> GtkWebWindow::unminimize() {
  if (!window_) return err(std::string("the window is closed"));
  gtk_window_deiconify(GTK_WINDOW(window_));
  return ok_unit();
}

Status<> GtkWebWindow::minimize() {
  if (!window_) return err(std::string("the window is closed"));
  gtk_window_iconify(GTK_WINDOW(window_));
  return ok_unit();
}

Status<> GtkWebWindow::set_focus() {
  if (!window_) return err(std::string("the window is closed"));
  // Outside an event handler the current event time is 0.
  gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
  return ok_unit();
}

Status<> GtkWebWindow::toggle_maximize() {
  if (!window_) return err(std::string("the window is closed"));
  // Asks GTK each time rather than reading maximized_, which only follows window-state events.
  if (is_maximized()) gtk_window_unmaximize(GTK_WINDOW(window_));
  else gtk_window_maximize(GTK_WINDOW(window_));
  return ok_unit();
}

bool GtkWebWindow::is_maximized() { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }

bool GtkWebWindow::is_visible() { return window_ && gtk_widget_get_visible(window_); }

Status<> GtkWebWindow::set_size(double width, double height) {
  if (!window_) return err(std::string("the window is closed"));
  // Rounds to whole pixels and keeps at least 1, so 0.4 x 799.6 becomes 1 x 800. A window that
  // cannot be resized also needs a new size request on its view, since it takes the size its
  // content asks for.
  int w = std::max(1, static_cast<int>(std::lround(width))), h = std::max(1, static_cast<int>(std::lround(height)));
  if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  return ok_unit();
}

Status<> GtkWebWindow::set_min_size(double width, double height) {
  if (!window_) return err(std::string("the window is closed"));
  // The minimum is stored as given; GTK receives it rounded.
  min_w_ = width;
  min_h_ = height;
  GdkGeometry g{};
  g.min_width = static_cast<int>(std::lround(width));
  g.min_height = static_cast<int>(std::lround(height));
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
  return ok_unit();
}

Status<> GtkWebWindow::set_position(double x, double y) {
  if (!window_) return err(std::string("the window is closed"));
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  return ok_unit();
}

Result<Rect> GtkWebWindow::outer_rect() {
  if (!window_) return err(std::string("the window is closed"));
  GdkWindow* gw = gtk_widget_get_window(window_);
  // A mapped window reports its frame extents, which include the decorations. Before mapping, only
  // the position and size GTK holds are known, and they leave the frame out.
  if (gw && gtk_widget_get_mapped(window_)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
  }
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return Rect{double(x), double(y), double(w), double(h)};
}

Status<> GtkWebWindow::set_always_on_top(bool on) {
  if (!window_) return err(std::string("the window is closed"));
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  return ok_unit();
}

Status<> GtkWebWindow::set_skip_taskbar(bool skip) {
  if (!window_) return err(std::string("the window is closed"));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
  return ok_unit();
}

Status<> GtkWebWindow::set_focusable(bool focusable) {
  if (!window_) return err(std::string("the window is closed"));
  gtk_window_set_accept_focus(GTK_WINDOW(window_), focusable);
  return ok_unit();
}

Status<> GtkWebWindow::set_utility_hint(bool utility) {
  if (!window_) return err(std::string("the window is closed"));
  GtkWindow* win = GTK_WINDOW(window_);
  // The type hint can only change while the window is unmapped.
  bool mapped = gtk_widget_get_mapped(window_);
  if (mapped) gtk_widget_hide(window_);
  gtk_window_set_type_hint(win, utility ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_window_set_skip_taskbar_hint(win, utility);
  gtk_window_set_skip_pager_hint(win, utility);
  // A window that was shown comes back without taking focus.
  if (mapped) (void)show_inactive();
  return ok_unit();
}

Status<> GtkWebWindow::start_dragging() {
  if (!window_) return err(std::string("the window is closed"));
  // Uses the last press recorded on the view, however old it is; the root coordinates are
  // truncated to whole pixels.
  if (!last_press_) return err(std::string("no mouse button is pressed"));
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(last_press_->button),
                             static_cast<int>(last_press_->x_root), static_cast<int>(last_press_->y_root),
                             last_press_->time);
  return ok_unit();
}

Status<> GtkWebWindow::set_theme(const std::string& theme) {
  // GTK has one preference for the process; the pages ask for "dark", "light" or the system's.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark", nullptr);
  return ok_unit();
}

Status<> GtkWebWindow::close() {
  if (!window_) return err(std::string("the window is closed"));
  save_state();
  emit(WindowEventKind::CloseRequested);
  // Checked again because a CloseRequested listener may already have destroyed the window.
  // Destroying runs on_destroyed through the destroy signal.
  if (window_) gtk_widget_destroy(window_);
  return ok_unit();
}

std::optional<Monitor> GtkWebWindow::current_monitor() {
  if (!window_) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkDisplay* d = gdk_display_get_default();
  if (!gw || !d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw);
  if (!m) return std::nullopt;
  int n = gdk_display_get_n_monitors(d);
  // The index is only used for the fallback name; a monitor that is not found in the list is named
  // as index 0.
  for (int i = 0; i < n; ++i)
    if (gdk_display_get_monitor(d, i) == m) return to_monitor(m, i);
  return to_monitor(m, 0);
}

std::optional<Monitor> GtkWebWindow::monitor_from_point(double x, double y) { return monitor_at(x, y); }

std::uintptr_t GtkWebWindow::native_handle() {
#ifdef GDK_WINDOWING_X11
  if (!window_) return 0;
  // Realizing first gives the window an X11 id even before it is shown. Without an X11 window the
  // result is 0.
  gtk_widget_realize(window_);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw && GDK_IS_X11_WINDOW(gw)) return static_cast<std::uintptr_t>(gdk_x11_window_get_xid(gw));
#endif
  return 0;
}

// ---- host ----

void choose_web_renderer() {
  static constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  // A value already set is left alone. A render node under /dev/dri that can be read and written
  // keeps GPU rendering; otherwise CPU rendering is chosen. A missing /dev/dri sets ec and yields
  // no entries.
  if (std::getenv(kCpuRendering)) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD") && access(e.path().c_str(), R_OK | W_OK) == 0) return;
  setenv(kCpuRendering, "1", 0);
}

void close_web_inspector() {
#ifndef ZELQO_WEB_INSPECTOR
  // Unless the build defines ZELQO_WEB_INSPECTOR, the inspector server variables are removed from
  // the environment.
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
}

GtkHost::GtkHost(GtkHostOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {}

Result<std::unique_ptr<GtkHost>> GtkHost::create(GtkHostOptions options) {
  // Fails when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  std::unique_ptr<GtkHost> host(new GtkHost(std::move(options)));
  if (host->options_.default_icon_rgba && host->options_.default_icon_size > 0) {
    int n = host->options_.default_icon_size;
    // The pixbuf uses the RGBA bytes in place, with no destroy function: n*n pixels with a row
    // stride of n*4.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(host->options_.default_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, n, n,
                                               n * 4, nullptr, nullptr);
    if (icon) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
  host->context_ = webkit_web_context_new();
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(host->context_);
  std::string scheme(assets::kScheme);
  // The asset scheme is treated as secure and CORS-enabled for the pages it serves.
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  webkit_web_context_register_uri_scheme(host->context_, scheme.c_str(), on_uri_scheme, host.get(), nullptr);
  g_signal_connect(host->context_, "download-started", G_CALLBACK(on_download_started), host.get());
  // Saved window states are loaded once, before any window is built.
  if (host->options_.window_state) host->options_.window_state->load();
  return host;
}

GtkHost::~GtkHost() {
  {
    // Queued closures hold the host; an idle that fires later finds nothing to run.
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    queue_->items.clear();
  }
  // Each window's destructor disconnects its handlers before destroying the widget, so no destroy
  // callback reaches the host mid-teardown.
  windows_.clear();
  closed_.clear();
  if (context_) {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
  }
  if (loop_) g_main_loop_unref(loop_);
}

// Records the App for bridge messages and refuses a duplicate label before anything is made. The
// saved state and the monitor layout decide the config, and whether the window starts maximized or
// full screen.
Result<Window*> GtkHost::build_window(App& app, const WindowConfig& config, WindowHooks hooks) {
  app_ = &app;
  if (find_window(config.label)) return err("a window with the label \"" + config.label + "\" already exists");
  std::optional<window_state::SavedState> saved;
  window_state::Flags flags{};
  if (options_.window_state) {
    saved = options_.window_state->get(config.label);
    flags = options_.window_state->flags();
  }
  auto restored = window_state::restore(config, saved, flags, monitors());
  auto w = std::make_unique<GtkWebWindow>(*this, restored.config, std::move(hooks));
  GtkWebWindow* raw = w.get();
  windows_[config.label] = std::move(w);
  // Prefer a live view to relate to, so the windows share one web process.
  WebKitWebView* related = nullptr;
  // The new window is already in windows_ but has no view yet, so it is skipped explicitly.
  for (auto& [label, other] : windows_)
    if (other.get() != raw && other->web_view()) {
      related = other->web_view();
      break;
    }
  raw->create_widgets(related, restored.maximize, restored.fullscreen);
  // Remembers a first view while none is held; forget_window clears it when that window goes.
  if (!first_view_) first_view_ = raw->web_view();
  return static_cast<Window*>(raw);
}

Window* GtkHost::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebKitWebView* GtkHost::web_view(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->web_view();
}

void GtkHost::forget_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The object moves to closed_ instead of being freed, because this runs inside its destroy
  // handler. closed_ is only emptied by the host's destructor.
  if (first_view_ == it->second->web_view()) first_view_ = nullptr;
  closed_.push_back(std::move(it->second));
  windows_.erase(it);
}

std::vector<Monitor> GtkHost::monitors() { return all_monitors(); }

std::optional<Monitor> GtkHost::primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  if (GdkMonitor* p = gdk_display_get_primary_monitor(d)) {
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i)
      if (gdk_display_get_monitor(d, i) == p) return to_monitor(p, i);
  }
  // No primary reported: the monitor that holds the screen's origin, else the first.
  auto all = all_monitors();
  for (const auto& m : all)
    if (contains(m.area, 0, 0)) return m;
  if (!all.empty()) return all.front();
  return std::nullopt;
}

// The pointer position is in logical pixels. It is scaled by the monitor under it to match
// monitors(), so (100, 50) at scale 2 gives (200, 100); with no monitor there the scale is 1.
std::optional<std::pair<double, double>> GtkHost::cursor_position() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  double s = m ? gdk_monitor_get_scale_factor(m) : 1;
  return std::make_pair(x * s, y * s);
}

// Callable from any thread. Once the destructor has closed the queue, posts are dropped. A wake is
// needed only when the queue was empty, since a non-empty queue already has an idle pending.
void GtkHost::post_main(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) return;
    wake = queue_->items.empty();
    queue_->items.push_back(std::move(fn));
  }
  // One idle source drains everything queued so far, in order.
  if (wake)
    g_idle_add_full(G_PRIORITY_DEFAULT, &Queue::drain, new std::shared_ptr<Queue>(queue_), &Queue::release);
}

void GtkHost::deliver_event(const std::string& target, const std::string& name, const ojson& payload) {
  // Embedded as JSON literals; ASCII-only so no line separator can end the script's string.
  std::string script = "window.__ZELQO_IPC__&&window.__ZELQO_IPC__.dispatch(" +
                       ojson(name).dump(-1, ' ', true, ojson::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', true, ojson::error_handler_t::replace) + ");";
  // Runs on the main thread. "*" reaches every window, any other target only the window with that
  // label, and windows without a view are skipped. Capturing this relies on the destructor
  // emptying and closing the queue.
  post_main([this, target, script = std::move(script)] {
    for (auto& [label, w] : windows_) {
      if (target != "*" && target != label) continue;
      if (WebKitWebView* v = w->web_view())
        webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
  });
}

std::vector<std::string> GtkHost::app_origins() const { return {assets::scheme_origin()}; }
std::vector<std::string> GtkHost::channel_sources() const { return {}; }

// A configured opener replaces the desktop default. On failure the GLib message is returned, or a
// fixed text when there is none.
Status<> GtkHost::open_url(const std::string& url) {
  if (options_.opener) return options_.opener(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error && error->message ? error->message : "the link could not be opened";
    g_clear_error(&error);
    return err(message);
  }
  return ok_unit();
}

Status<> GtkHost::reveal_file(const std::filesystem::path& file) {
  // Without a reveal hook this always fails.
  if (!options_.reveal) return err(std::string("revealing files is not supported"));
  return options_.reveal(file);
}

namespace {
// "*.[pP][nN][gG]": GTK 3's patterns are case-sensitive, the extension table is not.
std::string any_case_pattern(const std::string& extension) {
  std::string p = "*.";
  for (char c : extension) {
    const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Characters without case, such as digits, go in as they are: "mp3" gives "*.[mM][pP]3".
    if (lo == up) p.push_back(c);
    else p += std::string("[") + lo + up + "]";
  }
  return p;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer host) {
  static_cast<GtkHost*>(host)->chooser_closed(dialog, response);
}
}  // namespace

void GtkHost::chooser_closed(void* native, int response) {
  // A dialog missing from choosers_, such as one already cancelled, is ignored. Accept gives each
  // file its URI as location, falling back to its path, and a path only for local files. Any other
  // response gives no answer. The reference taken at creation is dropped before done runs.
  auto it = choosers_.find(native);
  if (it == choosers_.end()) return;
  FilesChosen done = std::move(it->second);
  choosers_.erase(it);
  auto* dialog = static_cast<GtkNativeDialog*>(native);
  std::optional<std::vector<ChosenFile>> answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    answer.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      GFile* f = G_FILE(l->data);
      ChosenFile c;
      GStr path{g_file_get_path(f)};
      GStr uri{g_file_get_uri(f)};
      if (path.p) c.path = std::filesystem::path(path.p);
      // A file with neither a URI nor a path gets an empty location.
      c.location = uri.p ? uri.p : (path.p ? path.p : "");
      answer->push_back(std::move(c));
    }
    g_slist_free_full(files, g_object_unref);
  }
  g_object_unref(dialog);
  done(std::move(answer));
}

void GtkHost::cancel_choosers() {
  // The map is moved out so callbacks that open new choosers do not disturb the loop, and clear
  // makes the moved-from map certainly empty. Each dialog is closed and released, and its callback
  // is told nothing was chosen.
  auto open = std::move(choosers_);
  choosers_.clear();
  for (auto& [native, done] : open) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
    done(std::nullopt);
  }
}

void GtkHost::open_file_chooser(std::string window, bool save, std::function<void(void* chooser)> setup,
                                FilesChosen done) {
  // Runs on the main thread. An unknown or closed window gives a dialog with no parent. The
  // dialog's own reference stays in choosers_ until chooser_closed or cancel_choosers releases it.
  // setup adjusts the chooser before it is shown.
  post_main([this, window = std::move(window), save, setup = std::move(setup), done = std::move(done)]() mutable {
    auto it = windows_.find(window);
    GtkWindow* parent = it != windows_.end() && it->second->widget() ? GTK_WINDOW(it->second->widget()) : nullptr;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        nullptr, parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    setup(native);
    choosers_.emplace(native, std::move(done));
    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

void GtkHost::pick_files(std::string_view window, const OpenFilesDialog& dialog, FilesPicked done) {
  open_file_chooser(
      std::string(window), false,
      [dialog](void* p) {
        auto* chooser = GTK_FILE_CHOOSER(p);
        gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
        for (const auto& f : dialog.filters) {
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, f.name.c_str());
          for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
          gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
        }
      },
      std::move(done));
}

void GtkHost::pick_save_location(std::string_view window, const SaveFileDialog& dialog, SaveLocationPicked done) {
  open_file_chooser(
      std::string(window), true,
      [dialog](void* p) {
        auto* chooser = GTK_FILE_CHOOSER(p);
        // Asks before overwriting. The answer is the first chosen file, and an empty list counts
        // as cancelled.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, dialog.file_name.c_str());
      },
      [done = std::move(done)](std::optional<std::vector<ChosenFile>> answer) {
        if (!answer || answer->empty()) return done(std::nullopt);
        done(std::move(answer->front()));
      });
}

// on_ready goes through the queue, so it runs only once the loop is running. When a code is
// already set, the loop is skipped. After the loop, choosers are cancelled, each open window saves
// its state, and the exit callback runs. The result is the requested code, or 0.
int GtkHost::run(App& app, std::function<void()> on_ready) {
  app_ = &app;
  main_thread_ = std::this_thread::get_id();
  if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
  post_main(std::move(on_ready));
  if (!exit_code_) g_main_loop_run(loop_);
  // Nobody answers a dialog still open once the loop has ended.
  cancel_choosers();
  for (auto& [label, w] : windows_) w->save_state();
  if (on_exit_) on_exit_();
  return exit_code_.value_or(0);
}

Status<> GtkHost::request_exit(int code) {
  // The first code wins, and later requests only quit again. Being posted, the quit happens on the
  // main thread after everything queued before it.
  post_main([this, code] {
    if (!exit_code_) exit_code_ = code;
    if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  });
  return ok_unit();
}

// Pumps the default context without blocking, and sleeps 2 ms when nothing was pending, so it does
// not spin. pred is tested before the deadline, so a predicate that already holds returns true
// even with a zero timeout.
bool GtkHost::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Decodes one bridge message into an InvokeCall for the App and arranges that the answer returns
// as JSON text to the waiting page promise. A message that is not a string leaves the line empty
// for read_page_call.
void GtkHost::handle_bridge_message(GtkWebWindow& window, void* js_value, void* reply_ptr) {
  auto* value = static_cast<JSCValue*>(js_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_ptr);

  // The reply and the script context live until the one answer has gone back.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    Pending(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
  // May run on any thread: it only formats the answer and posts the actual reply to the main
  // thread, keeping pending alive until then.
  Resolver::Sink sink = [this, pending](bool ok, const json& v) {
    std::string text = dump_json(ojson{{"ok", ok}, {"value", v}});
    post_main([pending, text = std::move(text)] {
      JSCValue* answer = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer);
      g_object_unref(answer);
    });
  };

  // A raw body is decoded while the message text is read, and the text is released before the
  // call goes on: a 200 MiB body is not held as text and bytes at once.
  InputLine line;
  if (jsc_value_is_string(value)) {
    GStr s{jsc_value_to_string(value)};
    // Keeps the line the reader produces.
    LineReader reader([&line](InputLine l) { line = std::move(l); });
    if (s.p) reader.feed(s.p, std::strlen(s.p));
    reader.finish();
  }
  auto page_call = read_page_call(std::move(line));
  if (!page_call.ok()) {
    sink(false, json("invalid message: " + page_call.error()));
    return;
  }
  PageCall& pc = page_call.value();
  // The window label goes with the call, and so does whether the view's current page comes from
  // the asset scheme, judged when the message arrives.
  InvokeCall call{pc.command, std::move(pc.args), std::move(pc.body), window.label(),
                  is_local_page(webkit_web_view_get_uri(window.web_view())), Resolver(sink, pc.command),
                  std::move(pc.repeated_members)};
  // Before build_window or run has recorded an App, the call is rejected through the same sink.
  if (!app_) {
    call.resolver.reject(json("the application is not running"));
    return;
  }
  app_->handle_invoke(std::move(call));
}

// Answers asset-scheme requests from options_.assets. A wrong host, no asset store, an undecodable
// path or an unknown key gives 404. HTML pages also get a Content-Security-Policy when page_policy
// is set.
void GtkHost::serve_asset(void* request_ptr) {
  auto* request = static_cast<WebKitURISchemeRequest*>(request_ptr);
  auto answer = [request](int status, const char* reason, std::string body, std::string_view type,
                          const std::string& policy) {
    // The body's bytes are copied into GBytes. The response and the stream take their own
    // references, which is why all three are released after finishing.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  };

  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  // An escape that cannot be decoded gives null, which is answered with 404.
  GStr decoded{g_uri_unescape_string(path.c_str(), nullptr)};
  if (host != assets::kSchemeHost || !options_.assets || !decoded.p)
    return answer(404, "Not Found", "", "text/plain", "");
  std::string key = decoded.str();
  // An empty path becomes "/", and resolve decides what that maps to.
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  auto resolved = options_.assets->resolve(key);
  auto bytes = resolved ? options_.assets->get(*resolved) : std::nullopt;
  if (!bytes) return answer(404, "Not Found", "", "text/plain", "");
  std::string policy =
      assets::is_html(*resolved) && options_.page_policy ? options_.page_policy(*resolved, channel_sources()) : "";
  answer(200, "OK", std::move(*bytes), assets::mime_type(*resolved), policy);
}

}  // namespace zelqo::gtk
