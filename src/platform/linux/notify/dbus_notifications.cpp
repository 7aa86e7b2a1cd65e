/*
 * Shows toasts through the freedesktop Notifications service with GDBus. Impl owns a private bus
 * connection, opened lazily on a worker thread within each call's deadline and reopened once
 * closed, and a thread running its own GMainContext. The ActionInvoked subscription is made on
 * that thread, so clicks arrive there and are passed to the activation handler. show and setting
 * each build one deadline from call_limit and borrow a reference to the connection for their
 * calls. conn_mu serialises connecting, and handler_mu guards the callback that the signal thread
 * reads.
 */
#include "platform/linux/notify/dbus_notifications.h"

#include <gio/gio.h>
#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <utility>

#include "framework_core/owned_threads.h"
#include "platform/linux/url_scheme/scheme_registration.h"

namespace zelqo_desktop_lib::platform {

// A function-local static, built on the first call with the default options; C++ makes that
// initialisation thread-safe.
Notifications& default_notifications() {
  static freedesktop::DbusNotifications service;
  return service;
}

}  // namespace zelqo_desktop_lib::platform

namespace zelqo_desktop_lib::platform::freedesktop {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";

// A deleter that calls a GLib release function only for a non-null pointer, so unique_ptr can own
// objects, errors, variants, strings and schemas.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;
using ErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, ReleaseWith<g_variant_unref>>;
using CharPtr = std::unique_ptr<gchar, ReleaseWith<g_free>>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, ReleaseWith<g_settings_schema_unref>>;

std::string error_text(const GError* e) { return e && e->message ? e->message : "unknown error"; }

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 1 (GDBus reads 0 and -1 as "its default").
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Capped at 1,000,000 ms so the cast to int cannot overflow; a deadline 2 ms past gives 1, while
  // 250 ms left gives 250.
  return left < 1 ? 1 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// A method call's reply with the sender it came from.
struct Reply {
  VariantPtr body;
  std::string sender;
};

// Sends one method call and waits until the deadline. A transport failure, an error reply, or a
// body that is not of reply_type each become an error text. On success the body gets its own
// reference, because it belongs to the reply message that is freed on return.
zelqo::Result<Reply> call(GDBusConnection* conn, const char* method, GVariant* args, const char* reply_type,
                          Clock::time_point deadline) {
  GPtr<GDBusMessage> msg(g_dbus_message_new_method_call(kBusName, kObjectPath, kInterface, method));
  if (args) g_dbus_message_set_body(msg.get(), args);
  GError* raw = nullptr;
  GPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
      conn, msg.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, remaining_ms(deadline), nullptr, nullptr, &raw));
  ErrorPtr e(raw);
  if (!reply) return zelqo::err(error_text(e.get()));
  // raw was handed to e above, so it is cleared before it receives the remote error.
  raw = nullptr;
  if (g_dbus_message_to_gerror(reply.get(), &raw)) {
    ErrorPtr remote(raw);
    return zelqo::err(error_text(remote.get()));
  }
  GVariant* body = g_dbus_message_get_body(reply.get());
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE(reply_type)))
    return zelqo::err(std::string(kInterface) + "." + method + " answered an unexpected value");
  const char* sender = g_dbus_message_get_sender(reply.get());
  return Reply{VariantPtr(g_variant_ref(body)), sender ? sender : ""};
}

// A boolean key of an installed schema (at `path` for a relocatable one); none when the schema
// or the key is not there.
std::optional<bool> read_setting(const char* schema_id, const char* path, const char* key) {
  GSettingsSchemaSource* sources = g_settings_schema_source_get_default();
  if (!sources) return std::nullopt;
  SchemaPtr schema(g_settings_schema_source_lookup(sources, schema_id, TRUE));
  if (!schema || !g_settings_schema_has_key(schema.get(), key)) return std::nullopt;
  const char* own_path = g_settings_schema_get_path(schema.get());
  // A fixed schema carries its own path and must be opened without one, while a relocatable schema
  // has none and needs the caller's path. A mismatch either way gives no answer rather than
  // opening the schema in a way it does not allow.
  if ((own_path == nullptr) != (path != nullptr)) return std::nullopt;
  GPtr<GSettings> settings(g_settings_new_full(schema.get(), nullptr, path));
  return g_settings_get_boolean(settings.get(), key) != FALSE;
}

}  // namespace

// Lowercases ASCII letters, turns any other character outside a-z, 0-9 and '-' into '-', and drops
// a '-' that would follow another. For example, "My_App..x" becomes "my-app-x". Leading and
// trailing dashes stay, and an empty id gives an empty key.
std::string gnome_notification_app_key(std::string_view app_id) {
  std::string out;
  for (char c : app_id) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-';
    char v = keep ? l : '-';
    if (v == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(v);
  }
  return out;
}

// The connection, its signal subscription and the thread that delivers the signals.
struct DbusNotifications::Impl {
  DbusNotificationsOptions options;

  // The signal thread: a main loop of its own, where ActionInvoked is delivered.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // The signal thread and the connections being opened; stopping them quits the loop and
  // cancels the connecting.
  zelqo::OwnedThreads threads;

  // Timed, so that connection() can give up at its own deadline instead of waiting out another
  // caller's slow connect.
  std::timed_mutex conn_mu;  // guards conn and subscription
  GPtr<GDBusConnection> conn;
  guint subscription = 0;

  std::mutex handler_mu;
  std::function<void(const ToastHandle&)> handler;

  explicit Impl(DbusNotificationsOptions o) : options(std::move(o)) {
    (void)threads.spawn("the notification signal loop", [this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "zelqo-notify");
      // Through the loop's own context: a quit before the loop has started would be lost.
      std::stop_callback on_stop(stop, [this] {
        g_main_context_invoke(
            context,
            [](gpointer l) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(l));
              return G_SOURCE_REMOVE;
            },
            loop);
      });
      // Made the thread-default context while the loop runs; a subscription made from a callback
      // on this context is then dispatched here.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  ~Impl() {
    // A thread still running past its bound keeps what it uses.
    if (!threads.stop_and_join(zelqo::OwnedThreads::kDefaultBound).empty()) return;
    // Reached only once every thread has stopped, so on_signal cannot run while the connection,
    // loop and context are being released.
    drop_connection();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Unsubscribes before closing so that no further ActionInvoked reaches on_signal. It leaves conn
  // null and subscription 0 whatever state it started from.
  void drop_connection() {
    if (conn && subscription) g_dbus_connection_signal_unsubscribe(conn.get(), subscription);
    subscription = 0;
    if (conn) g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    conn.reset();
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (!sender || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (!action || std::string_view(action) != kDefaultAction) return;
    std::function<void(const ToastHandle&)> fn;
    {
      std::lock_guard lock(self->handler_mu);
      fn = self->handler;
    }
    // The handle pairs the id with the sender's unique bus name, in the same form that show
    // returns from the Notify reply.
    if (fn) fn(ToastHandle{id, sender});
  }

  // Opens a private connection to the bus on a thread of its own, waiting until the deadline.
  zelqo::Result<GPtr<GDBusConnection>> open_bounded(Clock::time_point deadline) {
    // Shared is held through a shared_ptr by both the worker and the caller, so a worker that
    // finishes after a timeout still writes into live memory.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      GPtr<GDBusConnection> conn;
      std::string error;
      GPtr<GCancellable> cancel{g_cancellable_new()};
    };
    auto shared = std::make_shared<Shared>();
    std::string address = options.bus_address;
    const bool started = threads.spawn("a connection to the session bus", [shared, address](std::stop_token stop) {
        // On stop, cancels the pending address lookup or connect so that the thread can be joined
        // promptly.
        std::stop_callback on_stop(stop, [&shared] { g_cancellable_cancel(shared->cancel.get()); });
        GError* raw = nullptr;
        // An empty bus_address means the environment's session bus; a configured address is
        // duplicated so that CharPtr frees either result the same way.
        CharPtr addr(address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, shared->cancel.get(), &raw)
                                     : g_strdup(address.c_str()));
        ErrorPtr e(raw);
        GPtr<GDBusConnection> c;
        std::string why;
        if (!addr) {
          why = error_text(e.get());
        } else {
          raw = nullptr;
          c.reset(g_dbus_connection_new_for_address_sync(
              addr.get(),
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, shared->cancel.get(), &raw));
          ErrorPtr e2(raw);
          if (!c) why = error_text(e2.get());
        }
        {
          std::lock_guard lock(shared->mu);
          shared->conn = std::move(c);
          shared->error = std::move(why);
          shared->done = true;
        }
        shared->cv.notify_all();
      });
    if (!started) return zelqo::err(std::string("could not start the connection to the session bus"));
    std::unique_lock lock(shared->mu);
    // On timeout the worker is cancelled and left to finish on its own; anything it produces is
    // released together with Shared.
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
      g_cancellable_cancel(shared->cancel.get());
      return zelqo::err(std::string("the session bus did not answer in time"));
    }
    if (!shared->conn) return zelqo::err(shared->error);
    return std::move(shared->conn);
  }

  // Subscribes to ActionInvoked on the signal thread, so that the signals are delivered there.
  // 0 when the loop did not take it by the deadline (it has been stopped).
  guint subscribe(GDBusConnection* c, Clock::time_point deadline) {
    struct Job {
      Impl* self;
      GPtr<GDBusConnection> conn;
      std::promise<guint> id;
    };
    using Held = std::shared_ptr<Job>;
    // The job holds its own reference to the connection, so the connection stays valid even if the
    // job runs after the caller has let it go.
    auto job = std::make_shared<Job>(Job{this, GPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(c))), {}});
    auto done = job->id.get_future();
    // The callback runs on the signal thread and sets the promise there; the destroy notify
    // deletes the heap holder afterwards.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& j = *static_cast<Held*>(p);
          j->id.set_value(g_dbus_connection_signal_subscribe(j->conn.get(), nullptr, kInterface, "ActionInvoked",
                                                             kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &Impl::on_signal, j->self, nullptr));
          return G_SOURCE_REMOVE;
        },
        new Held(std::move(job)), [](gpointer p) { delete static_cast<Held*>(p); });
    // 0 when the signal thread has not run the job in time; connection() stores that as no
    // subscription.
    if (done.wait_until(deadline) != std::future_status::ready) return 0;
    return done.get();
  }

  // The live connection, reconnecting after the bus went away.
  zelqo::Result<GDBusConnection*> connection(Clock::time_point deadline) {
    std::unique_lock lock(conn_mu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return zelqo::err(std::string("the session bus did not answer in time"));
    // A connection the bus has closed is dropped and replaced within the same deadline, so
    // reconnecting uses part of the caller's call_limit.
    if (conn && !g_dbus_connection_is_closed(conn.get())) return conn.get();
    drop_connection();
    ZELQO_TRY(conn, open_bounded(deadline));
    // Even with a subscription of 0 the connection is returned: toasts can still be shown, but
    // clicks are not delivered on this connection.
    subscription = subscribe(conn.get(), deadline);
    return conn.get();
  }

  // A reference to the connection for one call (the slot may be replaced meanwhile).
  zelqo::Result<GPtr<GDBusConnection>> connection_ref(Clock::time_point deadline) {
    ZELQO_TRY(auto c, connection(deadline));
    return GPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(c)));
  }
};

DbusNotifications::DbusNotifications(DbusNotificationsOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

DbusNotifications::~DbusNotifications() = default;

std::vector<std::string> DbusNotifications::stop_threads(std::chrono::milliseconds bound) {
  // Returns what stop_and_join reports; the destructor treats a non-empty result as threads still
  // running.
  return impl_->threads.stop_and_join(bound);
}

zelqo::Result<ToastHandle> DbusNotifications::show(const ToastContent& toast) {
  // One deadline covers connecting, GetCapabilities and Notify together.
  const auto deadline = Clock::now() + impl_->options.call_limit;
  ZELQO_TRY(auto conn, impl_->connection_ref(deadline));

  ZELQO_TRY(auto caps, call(conn.get(), "GetCapabilities", nullptr, "(as)", deadline));
  bool markup = false;
  {
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(caps.body.get(), "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &cap))
      if (std::string_view(cap) == "body-markup") markup = true;
    g_variant_iter_free(it);
  }

  // An id of another service (one that has since been restarted) replaces nothing.
  guint32 replaces = 0;
  // 0 in replaces_id asks for a new toast. For example, a handle {7, ":1.42"} sends 7 while the
  // current sender is ":1.42", and sends 0 once the sender is ":1.90".
  if (toast.replaces && toast.replaces->service == caps.sender) replaces = toast.replaces->id;

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are key/label pairs; "default" is the key that on_signal accepts.
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(toast.app_id.c_str()));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(toast.group.c_str()));
  const std::string& body = markup ? toast.body_markup : toast.body_plain;
  // In order: app name, replaces_id, an empty icon, summary, body, actions, hints, and an expiry
  // of -1, which leaves the timeout to the server. The floating args is taken over by the message
  // body in call.
  GVariant* args = g_variant_new("(susssasa{sv}i)", toast.app_name.c_str(), replaces, "", toast.title.c_str(),
                                 body.c_str(), &actions, &hints, -1);

  ZELQO_TRY(auto shown, call(conn.get(), "Notify", args, "(u)", deadline));
  guint32 id = 0;
  g_variant_get(shown.body.get(), "(u)", &id);
  return ToastHandle{id, shown.sender};
}

NotificationPermission DbusNotifications::setting(std::string_view app_id) {
  const auto deadline = Clock::now() + impl_->options.call_limit;
  auto conn = impl_->connection_ref(deadline);
  if (!conn) return NotificationPermission::Unavailable;
  // The reply only shows that a service answers; its values are not read.
  if (!call(conn.value().get(), "GetServerInformation", nullptr, "(ssss)", deadline))
    return NotificationPermission::Unavailable;

  // Comparing with false matches only an explicit false. A missing schema or key is nullopt, which
  // falls through, so a desktop without these schemas gets Authorized.
  if (read_setting("org.gnome.desktop.notifications", nullptr, "show-banners") == false)
    return NotificationPermission::Denied;
  const std::string path = "/org/gnome/desktop/notifications/application/" + gnome_notification_app_key(app_id) + "/";
  if (read_setting("org.gnome.desktop.notifications.application", path.c_str(), "enable") == false)
    return NotificationPermission::Denied;
  return NotificationPermission::Authorized;
}

void DbusNotifications::register_app_identity(std::string_view app_id, std::string_view display_name) {
  // The service names and groups the toasts by the desktop entry of the hint "desktop-entry";
  // the deep-link registration writes that entry, so it is only written here when it is missing
  // or names the program otherwise.
  const auto file = desktop_entry::desktop_file_path();
  // Acts only when the desktop file is named after app_id.
  if (file.filename() != std::string(app_id) + ".desktop") return;
  std::ifstream in(file);
  std::string line;
  const std::string want = "Name=" + std::string(display_name);
  // Writing is skipped when some line is exactly "Name=" followed by display_name; otherwise the
  // entry is written for the current executable, and the result of that write is ignored.
  while (std::getline(in, line))
    if (line == want) return;
  (void)desktop_entry::register_url_scheme(desktop_entry::current_executable());
}

void DbusNotifications::set_activation_handler(std::function<void(const ToastHandle&)> fn) {
  // Guarded because on_signal reads the handler on the signal thread; an empty function stops
  // forwarding.
  std::lock_guard lock(impl_->handler_mu);
  impl_->handler = std::move(fn);
}

}  // namespace zelqo_desktop_lib::platform::freedesktop
