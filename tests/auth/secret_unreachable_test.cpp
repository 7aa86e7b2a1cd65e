// The Secret Service store when nobody serves it, and when its daemon hangs. Runs on a private
// bus of its own (no activation), so it needs no keyring and disturbs none.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/linux/secret/libsecret_store.h"
#include "support/temp_dir.h"

using namespace zelqo_desktop_lib::platform;
using zelqo_desktop_lib::platform::secret_service::LibsecretOptions;
using zelqo_desktop_lib::platform::secret_service::LibsecretStore;

namespace {

// A dbus-daemon without service activation; the process's session bus from the start.
class PrivateBus : public ::testing::Environment {
 public:
  // Writes a bus config with no service directories into the temporary directory, starts
  // dbus-daemon from it, and reads the address from the first output line and the pid from the
  // second. Setting DBUS_SESSION_BUS_ADDRESS here, before any test runs, sends the store's
  // session-bus calls to this bus, where org.freedesktop.secrets has no owner unless a test claims
  // it; the policy's allow own="*" lets HungSecretService take that name.
  void SetUp() override {
    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string cmd = "dbus-daemon --config-file=" + config.string() + " --fork --print-address=1 --print-pid=1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024];
    // A failed ASSERT in a void SetUp returns at once, leaving pid_ at 0, so TearDown then signals
    // nothing.
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    address_ = line;
    while (!address_.empty() && (address_.back() == '\n')) address_.pop_back();
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pid_ = std::atoi(line);
    pclose(p);
    ASSERT_FALSE(address_.empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  // Only sends SIGTERM; the daemon is not waited for, and the config file goes with dir_.
  void TearDown() override {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  // Static, so HungSecretService can reach the same bus without holding the environment object.
  static const std::string& address() { return address_; }

 private:
  zelqo::test::TempDir dir_;
  static inline std::string address_;
  int pid_ = 0;
};

// Google Test takes ownership of the environment and runs its SetUp before the first test of the
// binary.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// Owns org.freedesktop.secrets on the private bus and never answers: its handlers belong to a
// main context that nobody runs.
class HungSecretService {
 public:
  // Opens a connection of its own to the private bus, registers the object, then claims the name.
  // Each step that fails stores a message in error_ and returns early; the test asserts that
  // error() is empty before relying on the daemon.
  HungSecretService() {
    GError* e = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        PrivateBus::address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!conn_) {
      error_ = e ? e->message : "no connection";
      if (e) g_error_free(e);
      return;
    }
    static const char* kXml =
        "<node><interface name='org.freedesktop.Secret.Service'>"
        "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
        "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
        "<method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "<property name='Collections' type='ao' access='read'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The method handler, if it is ever dispatched, keeps a reference to each invocation in held_
    // and sends nothing back; the destructor releases those references.
    static const GDBusInterfaceVTable vtable = {
        // Keep the call and never reply.
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<HungSecretService*>(self)->held_.push_back(G_OBJECT(g_object_ref(invocation)));
        },
        nullptr, nullptr, {}};
    ctx_ = g_main_context_new();
    // With ctx_ as the thread default during registration, method calls for this object are
    // dispatched to ctx_. Popping it right after restores the caller's context, and since ctx_ is
    // never iterated, every call to the service stays unanswered until the caller gives up.
    g_main_context_push_thread_default(ctx_);
    reg_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/secrets", info_->interfaces[0], &vtable, this,
                                             nullptr, &e);
    g_main_context_pop_thread_default(ctx_);
    if (!reg_) {
      error_ = e ? e->message : "no registration";
      if (e) g_error_free(e);
      return;
    }
    // The reply's result code is not inspected; only a failed call counts as an error here.
    GVariant* v = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!v) {
      error_ = e ? e->message : "no name";
      if (e) g_error_free(e);
      return;
    }
    g_variant_unref(v);
  }
  // Unregisters before closing the connection, then drops the held invocations, the node info and
  // the context.
  ~HungSecretService() {
    if (reg_) g_dbus_connection_unregister_object(conn_, reg_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    for (GObject* o : held_) g_object_unref(o);
    if (info_) g_dbus_node_info_unref(info_);
    if (ctx_) g_main_context_unref(ctx_);
  }
  const std::string& error() const { return error_; }

 private:
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GMainContext* ctx_ = nullptr;
  guint reg_ = 0;
  std::vector<GObject*> held_;
  std::string error_;
};

// Elapsed real time since t, in seconds as a double.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Nothing owns the secrets name and the bus cannot activate a service, so load and save both fail
// as Unavailable, not as Timeout.
TEST(SecretStoreUnreachable, NoServiceOnTheBusIsUnavailable) {
  LibsecretStore store;
  auto load = store.load("ai.hollarn.desktop", "refresh_token");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind, SecretErrorKind::Unavailable) << load.error().message;
  auto save = store.save("ai.hollarn.desktop", "refresh_token", "x");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().kind, SecretErrorKind::Unavailable) << save.error().message;
}

TEST(SecretStoreUnreachable, AHungDaemonEndsInTimeoutWithinTheLimit) {
  HungSecretService hung;
  ASSERT_TRUE(hung.error().empty()) << hung.error();
  // The second value is a 400 ms limit; every operation against the hung daemon must end within 5
  // s and report Timeout.
  LibsecretStore store(LibsecretOptions{"default", std::chrono::milliseconds(400)});
  for (int op = 0; op < 3; ++op) {
    const auto t0 = std::chrono::steady_clock::now();
    SecretErrorKind kind{};
    if (op == 0) {
      auto r = store.load("ai.hollarn.desktop", "refresh_token");
      ASSERT_FALSE(r);
      kind = r.error().kind;
    } else if (op == 1) {
      auto r = store.save("ai.hollarn.desktop", "refresh_token", "x");
      ASSERT_FALSE(r);
      kind = r.error().kind;
    } else {
      auto r = store.remove("ai.hollarn.desktop", "refresh_token");
      ASSERT_FALSE(r);
      kind = r.error().kind;
    }
    EXPECT_EQ(kind, SecretErrorKind::Timeout) << "operation " << op;
    // Far below the D-Bus default of 25 s per message.
    EXPECT_LT(seconds_since(t0), 5.0) << "operation " << op;
  }
}

}  // namespace
