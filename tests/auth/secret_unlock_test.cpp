// A locked collection is unlocked through the Secret Service's own prompt. The test runs a
// gnome-keyring of its own on a private bus, with gcr's mock prompter in the place of the system
// prompter (the daemon sends its prompts wherever GNOME_KEYRING_TEST_PROMPTER names): before each
// call the test queues the person's answer, the keyring's password or a dismissal.
// The mock prompter sits behind this switch.
#define GCR_API_SUBJECT_TO_CHANGE 1
#include <gcr/gcr-base.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "auth/auth_state.h"
#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "keyring_helpers.h"
#include "meeting_detector/detector.h"
#include "net/http_client.h"
#include "platform/linux/secret/libsecret_store.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace zelqo_desktop_lib::platform;
using zelqo_desktop_lib::platform::secret_service::LibsecretOptions;
using zelqo_desktop_lib::platform::secret_service::LibsecretStore;

namespace {

constexpr const char* kPassword = "collection-password";

bool secrets_served(GDBusConnection* bus) {
  GVariant* v = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!v) return false;
  gboolean owned = FALSE;
  g_variant_get(v, "(b)", &owned);
  g_variant_unref(v);
  return owned;
}

// The private bus (no activation, so no real prompter can turn up), the mock prompter on it, and
// gnome-keyring started for this process with that prompter.
class KeyringWithMockPrompter : public ::testing::Environment {
 public:
  void SetUp() override {
    // Socket paths must stay short.
    dir_ = std::filesystem::path("/tmp") / ("zelqo-unlock-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    for (const char* sub : {"home", "data", "config", "cache", "run"}) std::filesystem::create_directories(dir_ / sub);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);

    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string cmd = "dbus-daemon --config-file=" + config.string() + " --fork --print-address=1 --print-pid=1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024];
    std::string address;
    if (fgets(line, sizeof line, p)) address = line;
    if (fgets(line, sizeof line, p)) bus_pid_ = std::atoi(line);
    pclose(p);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    ASSERT_FALSE(address.empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    prompter_ = gcr_mock_prompter_start();
    ASSERT_NE(prompter_, nullptr);

    std::vector<std::string> env = {
        "DBUS_SESSION_BUS_ADDRESS=" + address,
        "GNOME_KEYRING_TEST_PROMPTER=" + std::string(prompter_),
        "HOME=" + (dir_ / "home").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "gnome-keyring-daemon";
    std::vector<std::string> args = {exe, "--foreground", "--unlock", "--components=secrets"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&daemon_pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    // The login keyring's password; the collections of the tests have their own.
    const std::string login = "login-password";
    ASSERT_EQ(::write(in[1], login.data(), login.size()), static_cast<ssize_t>(login.size()));
    ::close(in[1]);
    ASSERT_EQ(rc, 0) << "could not start gnome-keyring-daemon";

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    bool up = false;
    for (int i = 0; i < 200 && !(up = secrets_served(bus)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_object_unref(bus);
    ASSERT_TRUE(up) << "gnome-keyring did not serve the Secret Service";
  }

  void TearDown() override {
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGTERM);
      ::waitpid(daemon_pid_, nullptr, 0);
    }
    if (prompter_) gcr_mock_prompter_stop();
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  int bus_pid_ = 0;
  pid_t daemon_pid_ = -1;
  const char* prompter_ = nullptr;
};

const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new KeyringWithMockPrompter);

std::string test_service(const std::string& what) {
  return "ai.hollarn.desktop.test.unlock." + what + "." + std::to_string(::getpid());
}

// A collection of the test's own holding one entry, locked.
class Unlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(collection_.path().empty()) << collection_.error();
    LibsecretStore setup(options());
    ASSERT_TRUE(setup.save(svc_, "refresh_token", "kept"));
    ASSERT_TRUE(collection_.lock()) << collection_.error();
  }
  void TearDown() override {
    // Every answer queued was taken: one prompt per unlock, none more.
    EXPECT_FALSE(gcr_mock_prompter_is_expecting());
    gcr_mock_prompter_set_delay_msec(0);
  }
  LibsecretOptions options(std::chrono::milliseconds unlock_limit = std::chrono::seconds(20)) const {
    LibsecretOptions o;
    o.collection = collection_.path();
    o.call_limit = std::chrono::seconds(5);
    o.unlock_limit = unlock_limit;
    return o;
  }
  // Without "unlock it whenever I'm logged in": gnome-keyring would keep the password in the
  // login keyring and unlock later without asking.
  static void answer_with_password() {
    gcr_mock_prompter_expect_password_ok(kPassword, "choice-chosen", FALSE, nullptr);
  }
  static void answer_dismissed() { gcr_mock_prompter_expect_password_cancel(); }

  zelqo::test::KeyringCollection collection_{"zelqo-unlock-" + std::to_string(::getpid()), kPassword};
  const std::string svc_ = test_service("entry");
};

// Each call that finds the collection locked: the person answers the prompt, the call goes on.
TEST_F(Unlock, EveryCallUnlocksThroughThePromptAndGoesOn) {
  struct Case {
    const char* name;
    std::function<bool(LibsecretStore&, const std::string& svc)> call;
  };
  const Case cases[] = {
      {"load", [](LibsecretStore& s, const std::string& svc) {
         auto r = s.load(svc, "refresh_token");
         return r && r->value_or("") == "kept";
       }},
      {"save", [](LibsecretStore& s, const std::string& svc) { return s.save(svc, "refresh_token", "kept").ok(); }},
      {"remove of another entry",
       [](LibsecretStore& s, const std::string& svc) { return s.remove(svc, "nobody").ok(); }},
      {"open an entry", [](LibsecretStore& s, const std::string& svc) {
         auto e = s.open_entry(svc, "refresh_token");
         if (!e) return false;
         auto r = (*e)->load();
         return r && r->value_or("") == "kept";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(collection_.lock()) << collection_.error();
    LibsecretStore store(options());
    answer_with_password();
    EXPECT_TRUE(c.call(store, svc_));
    EXPECT_EQ(collection_.locked(), std::optional<bool>(false));
    EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  }
}

// An entry opened while unlocked that finds the collection locked later unlocks it too.
TEST_F(Unlock, AnOpenedEntryUnlocksWhenItFindsTheCollectionLocked) {
  ASSERT_TRUE(collection_.unlock()) << collection_.error();
  LibsecretStore store(options());
  auto entry = store.open_entry(svc_, "refresh_token");
  ASSERT_TRUE(entry) << entry.error().message;
  ASSERT_TRUE(collection_.lock()) << collection_.error();
  answer_with_password();
  ASSERT_TRUE((*entry)->save("second"));
  ASSERT_TRUE(collection_.lock()) << collection_.error();
  answer_with_password();
  auto back = (*entry)->load();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->value_or("<none>"), "second");
}

// Dismissed: Locked, still locked, nothing lost.
TEST_F(Unlock, ADismissedPromptLeavesItLockedAndLosesNothing) {
  LibsecretStore store(options());
  answer_dismissed();
  auto load = store.load(svc_, "refresh_token");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind, SecretErrorKind::Locked) << load.error().message;
  EXPECT_EQ(collection_.locked(), std::optional<bool>(true));
  answer_dismissed();
  auto save = store.save(svc_, "refresh_token", "lost?");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().kind, SecretErrorKind::Locked);

  ASSERT_TRUE(collection_.unlock()) << collection_.error();
  auto back = store.load(svc_, "refresh_token");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->value_or("<none>"), "kept");
}

// Callers that find it locked at once see one prompt: a second one would find no answer queued.
TEST_F(Unlock, CallersThatFindItLockedTogetherShareOnePrompt) {
  LibsecretStore store(options());
  gcr_mock_prompter_set_delay_msec(500);
  answer_with_password();
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      auto r = store.load(svc_, "refresh_token");
      if (r && r->value_or("") == "kept") ++good;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 4);
}

// Called on the thread that runs the main loop (the windows' thread), the wait keeps the loop
// running: its sources go on firing while the person answers.
TEST_F(Unlock, TheMainLoopKeepsRunningWhileThePromptWaits) {
  struct Run {
    LibsecretStore* store;
    std::string svc;
    GMainLoop* loop;
    int ticks = 0;
    int ticks_during = -1;
    bool loaded = false;
  };
  LibsecretStore store(options());
  Run run{&store, svc_, g_main_loop_new(nullptr, FALSE)};
  gcr_mock_prompter_set_delay_msec(600);
  answer_with_password();
  const guint tick = g_timeout_add(
      50, [](gpointer p) -> gboolean { return ++static_cast<Run*>(p)->ticks, G_SOURCE_CONTINUE; }, &run);
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        const int before = r->ticks;
        auto got = r->store->load(r->svc, "refresh_token");
        r->loaded = got && got->value_or("") == "kept";
        r->ticks_during = r->ticks - before;
        g_main_loop_quit(r->loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  g_source_remove(tick);
  g_main_loop_unref(run.loop);
  EXPECT_TRUE(run.loaded);
  EXPECT_GE(run.ticks_during, 5);  // 600 ms of prompt, a tick every 50 ms
}

// What the account's commands answer: the session after an answered prompt, "keychain" after a
// dismissed one.
TEST_F(Unlock, TheAccountAnswersKeychainOnlyWhenThePromptIsDismissed) {
  LibsecretStore store(options());
  auto client = zelqo_desktop_lib::net::service_client();
  ASSERT_TRUE(client) << client.error().message;
  zelqo_desktop_lib::auth::AuthState state(*client, store, {svc_, "refresh_token"});

  answer_dismissed();
  auto refused = zelqo_desktop_lib::auth::auth_has_session(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), nlohmann::json({{"code", "keychain"}}));

  answer_with_password();
  auto answered = zelqo_desktop_lib::auth::auth_has_session(state);
  ASSERT_TRUE(answered) << answered.error().dump();
  EXPECT_EQ(*answered, nlohmann::json(true));
}

// Meeting detection's signed-in check runs in the background every 30 seconds: it never brings
// up the prompt. A locked collection is an unknown answer; the person's own account call still
// asks, and takes the one answer queued.
TEST_F(Unlock, TheDetectorsSignedInCheckNeverAsksToUnlock) {
  LibsecretStore store(options());
  auto client = zelqo_desktop_lib::net::service_client();
  ASSERT_TRUE(client) << client.error().message;
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  {
    zelqo::App app(std::make_unique<zelqo::HeadlessHost>(nullptr, sink));
    auto state = std::make_shared<zelqo_desktop_lib::auth::AuthState>(
        std::move(*client), store, zelqo_desktop_lib::auth::CredentialEntry{svc_, "refresh_token"});
    ASSERT_TRUE(app.manage(state));
    auto check = zelqo_desktop_lib::meeting_detector::default_detector_deps(app).signed_in_check;
    ASSERT_TRUE(check);

    // The person would answer late: a check that asked would wait that long for the answer.
    constexpr std::chrono::seconds kAnswerDelay{15};
    gcr_mock_prompter_set_delay_msec(std::chrono::milliseconds(kAnswerDelay).count());
    answer_with_password();
    for (int round = 0; round < 3; ++round) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(check(), std::nullopt) << round;
      EXPECT_LT(std::chrono::steady_clock::now() - began, kAnswerDelay) << "round " << round << " waited for a prompt";
      EXPECT_TRUE(gcr_mock_prompter_is_expecting()) << "a prompt was shown in round " << round;
      EXPECT_EQ(collection_.locked(), std::optional<bool>(true));
    }
    gcr_mock_prompter_set_delay_msec(0);
    auto answered = zelqo_desktop_lib::auth::auth_has_session(*state);
    ASSERT_TRUE(answered) << answered.error().dump();
    EXPECT_EQ(*answered, nlohmann::json(true));
    // Unlocked, the check answers again.
    EXPECT_EQ(check(), std::optional<bool>(true));
  }
  std::fclose(sink);
}

// Nobody answers in time: the call ends at the unlock's limit, still locked. The prompt stays
// up; a call meanwhile waits for that same prompt, and its late answer unlocks the collection.
TEST_F(Unlock, AnUnansweredPromptEndsTheCallAtItsLimitAndStaysUp) {
  LibsecretStore store(options(std::chrono::milliseconds(700)));
  gcr_mock_prompter_set_delay_msec(3000);
  answer_with_password();
  for (int call = 0; call < 2; ++call) {
    const auto began = std::chrono::steady_clock::now();
    auto load = store.load(svc_, "refresh_token");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(load) << call;
    EXPECT_EQ(load.error().kind, SecretErrorKind::Timeout) << load.error().message;
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << call;
    EXPECT_EQ(collection_.locked(), std::optional<bool>(true));
  }
  for (int i = 0; i < 100 && collection_.locked() != std::optional<bool>(false); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(collection_.locked(), std::optional<bool>(false));
  auto later = store.load(svc_, "refresh_token");
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->value_or("<none>"), "kept");
}

}  // namespace
