// The GTK host with the program's real pages, dispatcher, permissions and hooks, under a display.
// Every folder the web engine, GIO and the log touch is a temporary one, and the system's
// default handler for http and https is a small script that notes the URL it was given. The
// account commands speak to the service stand-in and keep the sign-in in the test's keyring.
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "deeplink/deeplink.h"
#include "updater/updater_state.h"
#include "dock/dock.h"
#include "meeting_detector/prompts.h"
#include "meeting_state/meeting_state.h"
#include "platform/linux/secret/libsecret_store.h"

#include <arpa/inet.h>
#include <cairo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/gtk/gtk_host.h"
#include "framework_core/log.h"
#include "framework/main_window.h"
#include "framework/paths.h"
#include "framework/window_state.h"
#include "app/app_config.h"
#include "framework/commands.h"
#include "app/context.h"
#include "app/run.h"
#include "note/session_store.h"
#include "recorder/draft.h"
#include "recorder/recorder_state.h"
#include "security/hooks.h"
#include "support/process.h"
#include "support/standin_fixture.h"
#include "support/temp_dir.h"
#include "support/test_pages.h"
#include "auth/keyring_helpers.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelqo::test::read_file;
using zelqo::test::write_file;

namespace {

fs::path g_root;

fs::path opened_file() { return g_root / "opened.txt"; }
fs::path downloads_dir() { return g_root / "downloads"; }
fs::path log_file() { return g_root / "logs" / "Zelqo.log"; }

// Set before GLib reads any of these (it caches the XDG folders on first use).
class BrowserEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelqo-gtk-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    g_root = tmpl;
    auto set = [](const char* k, const fs::path& v) { setenv(k, v.c_str(), 1); };
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    set("HOME", g_root / "home");
    set("XDG_CACHE_HOME", g_root / "cache");
    set("XDG_DATA_HOME", g_root / "data");
    set("XDG_CONFIG_HOME", g_root / "config");
    set("XDG_STATE_HOME", g_root / "state");
    fs::create_directories(g_root / "home");
    fs::create_directories(g_root / "cache");
    fs::create_directories(downloads_dir());
    write_file(g_root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads_dir().string() + "\"\n");
    // The "system's default handler" for http and https (mail has none): a desktop entry whose program appends its argument to a file.
    fs::path opener = g_root / "opener.sh";
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    write_file(g_root / "data" / "applications" / "zelqo-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\nExec=" + opener.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_file(g_root / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=zelqo-test-opener.desktop\n"
               "x-scheme-handler/https=zelqo-test-opener.desktop\n");
    zelqo::log::init({g_root / "logs"});
  }
  void TearDown() override {
    zelqo::log::shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
};
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new BrowserEnv);

// The web processes among this process's descendants.
int web_processes() {
  const std::vector<int> tree = zelqo::test::process_tree(getpid());
  int web = 0;
  for (std::size_t i = 1; i < tree.size(); ++i)
    if (read_file("/proc/" + std::to_string(tree[i]) + "/comm").starts_with("WebKitWebProces")) ++web;
  return web;
}

// What the hooks were asked, on top of the program's own decisions.
struct Spy {
  std::vector<std::string> navigations, new_windows, downloads;
};

class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every account's one-time code is fixed, as if the person had it from the service's mail.
    standin_ = new zelqo::test::Standin(zelqo::test::Standin::Options{kCode});
    ASSERT_TRUE(standin_->running()) << standin_->error();
    standin_->export_env();
    // The program's pages with the tests' fixtures (a file to download among them).
    ctx_ = new zelqo_desktop_lib::AppContext(zelqo_desktop_lib::build_app_context(zelqo::assets::test_pages_table()));
    zelqo::gtk::GtkHostOptions options;
    options.assets = ctx_->assets;
    options.page_policy = [](std::string_view page, const std::vector<std::string>& channels) {
      return zelqo_desktop_lib::csp_header(*ctx_, page, channels);
    };
    options.default_icon_rgba = ctx_->default_icon->data();
    options.default_icon_size = zelqo_desktop_lib::kDefaultIconSize;
    options.window_state = std::make_shared<zelqo::window_state::Store>(g_root / "data" / ".window-state.json");
    auto host = zelqo::gtk::GtkHost::create(std::move(options));
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = host.value().get();
    app_ = new zelqo::App(std::move(host.value()));
    zelqo_desktop_lib::bind_commands(*app_);
    // The main page asks for the update status as it loads.
    app_->states().manage(std::make_shared<zelqo_desktop_lib::updater::UpdaterState>());
    // The draft commands behind the main page's draft form; recordings in the data folder.
    app_->states().manage(std::make_shared<zelqo_desktop_lib::recorder::RecorderState>());
    // The account card's commands, with a credential entry of this run's own in a collection of
    // its own, which a test may lock.
    collection_ = new zelqo::test::KeyringCollection("zelqo-browser-" + std::to_string(getpid()));
    ASSERT_FALSE(collection_->path().empty()) << collection_->error();
    store_ = new zelqo_desktop_lib::platform::secret_service::LibsecretStore(
        {collection_->path(), std::chrono::milliseconds(5000)});
    auto client = zelqo_desktop_lib::net::service_client();
    ASSERT_TRUE(client) << client.error().message;
    auth_ = std::make_shared<zelqo_desktop_lib::auth::AuthState>(
        *client, *store_,
        zelqo_desktop_lib::auth::CredentialEntry{"ai.hollarn.desktop.test.browser." + std::to_string(getpid())});
    app_->states().manage(auth_);
    // The meeting status, which tells every window whether someone is signed in.
    meeting_ = std::make_shared<zelqo_desktop_lib::meeting_detector::MeetingState>();
    app_->states().manage(meeting_);
    // The program's dispatcher, with two of its rows answered by the test from another thread
    // (or not at all), as spawned command bodies do. Only rows of the table get this far.
    app_->set_invoke_handler([](zelqo::App& app, zelqo::InvokeCall& call) {
      if (call.command == "recorder_stop") {
        std::thread([r = call.resolver, args = call.args] {
          std::this_thread::sleep_for(20ms);
          if (args.value("fail", false)) r.reject(zelqo::json{{"code", "invalid"}, {"message", "no"}});
          else r.resolve(args);
          r.resolve(zelqo::json("a second answer"));  // never reaches the page
        }).detach();
        return true;
      }
      if (call.command == "recorder_pause") {
        std::thread([r = call.resolver] { (void)r; }).detach();
        return true;
      }
      return zelqo::invoke_handler(app, call);
    });
    spy_ = new Spy;

    zelqo::WindowConfig main = *zelqo_desktop_lib::find_window_config(*ctx_, "main");
    ASSERT_TRUE(build(main).ok());
    ASSERT_TRUE(build(dock_config()).ok());
    for (const char* label : {"main", "dock"}) ASSERT_TRUE(wait_loaded(label)) << label;
  }

  static void TearDownTestSuite() {
    // Windows and the web process go before the folders they write into.
    for (const char* label : {"main", "dock"})
      if (auto* w = app_->window(label)) (void)w->close();
    settle(200ms);
    if (auth_) (void)zelqo_desktop_lib::auth::clear_session(*auth_);
    delete app_;
    app_ = nullptr;
    host_ = nullptr;
    auth_.reset();
    meeting_.reset();
    delete store_;
    store_ = nullptr;
    delete collection_;
    collection_ = nullptr;
    delete standin_;
    standin_ = nullptr;
  }

  // The dock as its module creates it.
  static zelqo::WindowConfig dock_config() { return zelqo_desktop_lib::dock::dock_window_config({1500, 25}); }

  static zelqo::Result<zelqo::Window*> build(const zelqo::WindowConfig& config) {
    zelqo::WindowHooks real = zelqo_desktop_lib::security::window_hooks(*app_);
    zelqo::WindowHooks h;
    h.navigation = [real](const std::string& url) {
      spy_->navigations.push_back(url);
      return real.navigation(url);
    };
    h.new_window = [real](const std::string& url) {
      spy_->new_windows.push_back(url);
      real.new_window(url);
    };
    h.download = [real](const std::string& url) {
      spy_->downloads.push_back(url);
      return real.download(url);
    };
    return host_->build_window(*app_, config, std::move(h));
  }

  static bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds t = 20s) {
    return host_->run_until(pred, t);
  }

  // Runs an async function body in the page; its value as text, or "error: ..." when it threw.
  static std::string eval(std::string_view label, const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    };
    auto out = std::make_shared<Out>();
    WebKitWebView* view = host_->web_view(label);
    if (!view) return "error: no window";
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Out>> holder(static_cast<std::shared_ptr<Out>*>(data));
          auto& o = **holder;
          GError* e = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
          if (v) {
            char* s = jsc_value_to_string(v);
            o.text = s ? s : "";
            g_free(s);
            g_object_unref(v);
          } else {
            o.text = std::string("error: ") + (e ? e->message : "?");
            g_clear_error(&e);
          }
          o.done = true;
        },
        new std::shared_ptr<Out>(out));
    if (!spin_until([&] { return out->done; })) return "error: timed out";
    return out->text;
  }

  static bool wait_loaded(std::string_view label) {
    return spin_until([&] {
             WebKitWebView* v = host_->web_view(label);
             return v && !webkit_web_view_is_loading(v);
           }) &&
           eval(label, "return document.readyState") == "complete";
  }

  static std::string uri(std::string_view label) {
    const char* u = webkit_web_view_get_uri(host_->web_view(label));
    return u ? u : "";
  }

  // Lets the loop run for a while (for things that must NOT happen).
  static void settle(std::chrono::milliseconds t) { spin_until([] { return false; }, t); }

  // The text of an element of a page.
  static std::string text(std::string_view label, const std::string& id) {
    return eval(label, "return document.getElementById('" + id + "').textContent");
  }
  static bool hidden(const std::string& id) {
    return eval("main", "return String(document.getElementById('" + id + "').hidden)") == "true";
  }
  static void click(const std::string& id) { eval("main", "document.getElementById('" + id + "').click(); return ''"); }
  static bool signed_in() {
    auto r = zelqo_desktop_lib::auth::has_stored_session(*auth_);
    return r.ok() && r.value();
  }

  static constexpr const char* kCode = "424242";
  static inline zelqo_desktop_lib::AppContext* ctx_ = nullptr;
  static inline zelqo::gtk::GtkHost* host_ = nullptr;
  static inline zelqo::App* app_ = nullptr;
  static inline Spy* spy_ = nullptr;
  static inline zelqo::test::Standin* standin_ = nullptr;
  static inline std::shared_ptr<zelqo_desktop_lib::auth::AuthState> auth_;
  static inline std::shared_ptr<zelqo_desktop_lib::meeting_detector::MeetingState> meeting_;
  static inline zelqo::test::KeyringCollection* collection_ = nullptr;
  static inline zelqo_desktop_lib::platform::secret_service::LibsecretStore* store_ = nullptr;
};

TEST_F(Browser, TheMainPageLoadsFromTheAssetSchemeAndShowsAppConfigThroughTheBridge) {
  EXPECT_EQ(uri("main"), "zelqo://localhost/index.html");
  ASSERT_TRUE(spin_until([] { return eval("main", "return document.getElementById('config').dataset.loaded || ''") != ""; }));
  EXPECT_EQ(eval("main", "return document.getElementById('config').dataset.loaded"), "true");
  EXPECT_EQ(eval("main", "return document.getElementById('config').textContent"),
            zelqo_desktop_lib::app_config().dump());
  // A route of the single-page application that is no file gets the main page.
  EXPECT_EQ(eval("main", "const r = await fetch('/record'); return r.status + ' ' + (await r.text()).includes('id=\"config\"')"),
            "200 true");
  EXPECT_EQ(eval("main", "const r = await fetch('/no/such/file.png'); return String(r.status)"), "200");
}

TEST_F(Browser, ThePolicyHeaderReachesTheEngine) {
  // An inline script is not among the hashes the policy admits: the engine refuses to run it.
  EXPECT_EQ(eval("main", R"JS(
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    return String(window.__inlineRan === true))JS"),
            "false");
  // The page's own scripts from files do run (the bridge script defined window.zelqo).
  EXPECT_EQ(eval("main", "return typeof window.zelqo.invoke"), "function");
  // The Windows web view's channel is no channel here, only plain HTTP to a local port: a page
  // may not send what it reads there.
  EXPECT_EQ(eval("main", R"JS(
    const seen = new Promise(r => document.addEventListener('securitypolicyviolation',
        e => r((e.blockedURI.startsWith('http://ipc.localhost') ? 'blocked ' : e.blockedURI + ' ') + e.violatedDirective),
        {once: true}));
    const sent = await fetch('http://ipc.localhost/leak?token=x', {method: 'POST', body: 'x'}).then(() => 'answered', () => 'failed');
    return sent + ', ' + await Promise.race([seen, new Promise(r => setTimeout(() => r('not blocked'), 3000))]))JS"),
            "failed, blocked connect-src");
}

TEST_F(Browser, TheDockIsRefusedAppConfigAndTheMainWindowIsRefusedDockHide) {
  EXPECT_EQ(uri("dock"), "zelqo://localhost/dock.html");
  const std::string call = "return await zelqo.invoke(%s).then(v => 'ok ' + JSON.stringify(v), e => 'err ' + e)";
  auto invoke = [&](std::string_view label, const std::string& args) {
    std::string body = call;
    body.replace(body.find("%s"), 2, args);
    return eval(label, body);
  };
  EXPECT_EQ(invoke("dock", "'app_config'"), "err Command app_config not allowed by ACL");
  EXPECT_EQ(invoke("dock", "'recorder_start', {options: {}}"), "err Command recorder_start not allowed by ACL");
  EXPECT_EQ(invoke("main", "'dock_hide'"), "err Command dock_hide not allowed by ACL");
  EXPECT_EQ(invoke("dock", "'window.close'"), "err Command window.close not allowed by ACL");
  EXPECT_EQ(invoke("main", "'app_config'"), "ok " + zelqo_desktop_lib::app_config().dump());
}

TEST_F(Browser, TheDockSharesTheMainWindowsWebProcess) {
  ASSERT_NE(app_->window("main"), nullptr);
  ASSERT_NE(app_->window("dock"), nullptr);
  EXPECT_EQ(web_processes(), 1);
}

TEST_F(Browser, AnswersFromOtherThreadsSettleThePromiseOnce) {
  EXPECT_EQ(eval("main", "return JSON.stringify(await zelqo.invoke('recorder_stop', {n: 1, s: 'é'}))"),
            R"({"n":1,"s":"é"})");
  EXPECT_EQ(eval("main", "return await zelqo.invoke('recorder_stop', {fail: true}).then(() => 'resolved', e => JSON.stringify(e))"),
            R"({"code":"invalid","message":"no"})");
  EXPECT_EQ(eval("dock", "return await zelqo.invoke('recorder_pause').then(() => 'resolved', e => e)"),
            "Command recorder_pause was dropped without an answer");
  // The host reads the message with the framework's one reader: a body that is not a string is
  // refused, not taken for the arguments beside it.
  EXPECT_EQ(eval("main", "return await window.webkit.messageHandlers.zelqo.postMessage(JSON.stringify({cmd: 'recorder_stop', body_base64: 5, args: {n: 1}}))"),
            R"({"ok":false,"value":"invalid message: \"body_base64\" must be a string"})");
  EXPECT_EQ(eval("main", "return await window.webkit.messageHandlers.zelqo.postMessage(JSON.stringify({cmd: 'recorder_stop', body_base64: 'A*'}))"),
            R"({"ok":false,"value":"invalid message: \"body_base64\" is not base64"})");
  // A raw body arrives as bytes with its headers; here it reaches the dispatcher's refusal of an
  // unknown command, which is enough to see the call went through.
  EXPECT_EQ(eval("main", "return await zelqo.invoke('no_such_command', new Uint8Array([0, 255, 1]), {headers: {'X-Zelqo-File-Name': 'a.txt'}}).then(() => 'resolved', e => e)"),
            "Command no_such_command not found");
}

TEST_F(Browser, EventsReachTheirTargetWindowsOnly) {
  ASSERT_TRUE(app_->emit_to("dock", "recorder://tick",
                            zelqo::json{{"state", "recording"}, {"elapsedSeconds", 12.5}, {"micDb", -20.0},
                                        {"systemDb", -30.0}, {"autoStop", nullptr}})
                  .ok());
  ASSERT_TRUE(spin_until([] { return eval("dock", "return document.getElementById('elapsed').textContent") == "12.5"; }));
  settle(200ms);
  EXPECT_NE(eval("main", "return document.getElementById('elapsed').textContent"), "12.5");
  ASSERT_TRUE(app_->emit("recorder://tick", zelqo::json{{"state", "recording"}, {"elapsedSeconds", 3.25}, {"micDb", -12.0},
                                                        {"systemDb", -160.0}, {"autoStop", nullptr}})
                  .ok());
  for (const char* label : {"main", "dock"})
    EXPECT_TRUE(spin_until([&] { return eval(label, "return document.getElementById('elapsed').textContent") == "3.3"; }))
        << label;
  EXPECT_EQ(eval("main", "return document.getElementById('mic').textContent"), "-12");
  // From another thread, as the tick loop emits.
  std::thread([] {
    (void)app_->emit("recorder://state", zelqo::json{{"state", "recording"}, {"sessionId", "s"}, {"elapsedSeconds", 1.0},
                                                    {"title", nullptr}, {"startedBy", "manual"}});
  }).join();
  EXPECT_TRUE(spin_until([] { return eval("main", "return document.getElementById('state').textContent") == "recording"; }));
}

TEST_F(Browser, AnHttpsLinkLeavesTheWindowWhereItIsAndReachesTheOpener) {
  std::error_code ec;
  fs::remove(opened_file(), ec);
  eval("main", "document.getElementById('site').click(); return ''");
  ASSERT_TRUE(spin_until([] { return read_file(opened_file()).find("https://example.com/") != std::string::npos; }))
      << "the opener never got the link";
  settle(300ms);
  EXPECT_EQ(uri("main"), "zelqo://localhost/index.html");
  EXPECT_EQ(eval("main", "return String(!!document.getElementById('config'))"), "true");

  // A script's new window goes to the opener as well; the program gets no window.
  eval("main", "window.open('https://example.org/from-script'); return ''");
  ASSERT_TRUE(spin_until([] { return read_file(opened_file()).find("https://example.org/from-script") != std::string::npos; }));
  EXPECT_EQ(spy_->new_windows.back(), "https://example.org/from-script");
  // Also long after any click, as after a request the page awaited.
  eval("main", "setTimeout(() => window.open('https://example.org/later'), 1500); return ''");
  ASSERT_TRUE(spin_until([] { return read_file(opened_file()).find("https://example.org/later") != std::string::npos; }));
  EXPECT_EQ(host_->find_window("main"), app_->window("main"));

  // A mail link with no mail program: only a warning with the system's reason.
  eval("main", "document.getElementById('mail').click(); return ''");
  ASSERT_TRUE(spin_until([] { return read_file(log_file()).find("could not open an external link: ") != std::string::npos; }));
  std::string log = read_file(log_file());
  auto at = log.find("[zelqo_desktop_lib::security][WARN] could not open an external link: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log[log.find(": ", at) + 2], '\n') << "the reason is missing";
  EXPECT_EQ(uri("main"), "zelqo://localhost/index.html");

  // A link of the program's own scheme is refused, and only logged.
  eval("main", "location.href = 'hollarn://auth/callback?code=1'; return ''");
  ASSERT_TRUE(spin_until([] { return read_file(log_file()).find("blocked a link with the hollarn scheme") != std::string::npos; }));
  EXPECT_EQ(read_file(opened_file()).find("hollarn:"), std::string::npos);
  EXPECT_EQ(uri("main"), "zelqo://localhost/index.html");
}

TEST_F(Browser, APersonSignsInOnTheMainPageWithTheCodeTheServiceSentAndSignsOut) {
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed out"; })) << text("main", "account-state");
  ASSERT_FALSE(hidden("sign-in"));
  EXPECT_TRUE(hidden("sign-out"));
  standin_->clear_requests();
  auto fill = [](const std::string& email, const std::string& code) {
    eval("main", "document.getElementById('sign-in-email').value = " + nlohmann::json(email).dump() +
                     "; document.getElementById('sign-in-code').value = " + nlohmann::json(code).dump() + "; return ''");
  };

  // A wrong code: the service's refusal on the page, nothing stored.
  fill("ann@example.test", "000000");
  click("sign-in-submit");
  ASSERT_TRUE(spin_until([] { return text("main", "account-message") != ""; }));
  EXPECT_EQ(text("main", "account-message"), "The server rejected the sign-in (400): Invalid or expired code");
  EXPECT_EQ(text("main", "account-state"), "signed out");
  EXPECT_FALSE(signed_in());

  // The code from the mail, pasted with the blanks around it.
  fill(" ann@example.test ", std::string(" ") + kCode + "\t");
  click("sign-in-submit");
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed in as ann@example.test"; }))
      << text("main", "account-state") << " / " << text("main", "account-message");
  EXPECT_TRUE(signed_in());
  EXPECT_TRUE(hidden("sign-in"));
  EXPECT_FALSE(hidden("sign-out"));
  EXPECT_EQ(text("main", "account-message"), "");
  auto sent = standin_->requests_of("code");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[1]["body"].get<std::string>()),
            (nlohmann::json{{"email", "ann@example.test"}, {"token", kCode}}));
  EXPECT_TRUE(standin_->refused().empty());

  // The page loaded again finds the stored sign-in.
  eval("main", "location.reload(); return ''");
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed in"; })) << text("main", "account-state");

  click("sign-out");
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed out"; }));
  EXPECT_FALSE(signed_in());
  EXPECT_FALSE(hidden("sign-in"));
}

TEST_F(Browser, ABrowserSignInOpensTheProvidersPageAndEndsWithItsLinkOrACancel) {
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed out"; })) << text("main", "account-state");
  const std::string authorize = standin_->base_url() + "/__standin/oauth/authorize?";
  auto opened = [&](std::size_t n) {
    std::vector<std::string> urls;
    std::istringstream lines(read_file(opened_file()));
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(authorize, 0) == 0) urls.push_back(l);
    return urls.size() >= n ? urls[n - 1] : std::string();
  };
  std::error_code ec;
  fs::remove(opened_file(), ec);

  // The person gives up: the page's cancel ends the waiting sign-in.
  click("sign-in-google");
  ASSERT_TRUE(spin_until([&] { return !opened(1).empty(); })) << read_file(opened_file());
  EXPECT_FALSE(hidden("sign-in-cancel"));
  EXPECT_EQ(eval("main", "return String(document.getElementById('sign-in-submit').disabled)"), "true");
  click("sign-in-cancel");
  ASSERT_TRUE(spin_until([] { return text("main", "account-message") == "Sign-in was cancelled."; }))
      << text("main", "account-message");
  EXPECT_TRUE(hidden("sign-in-cancel"));
  EXPECT_EQ(eval("main", "return String(document.getElementById('sign-in-submit').disabled)"), "false");
  EXPECT_EQ(text("main", "account-state"), "signed out");

  // Again, and the provider sends the browser back with the program's link.
  click("sign-in-apple");
  ASSERT_TRUE(spin_until([&] { return !opened(2).empty(); })) << read_file(opened_file());
  const std::string link = standin_->approve_sign_in(opened(2), "bea@example.test");
  auto url = zelqo_desktop_lib::deeplink::parse_link(link);
  ASSERT_TRUE(url) << link;
  zelqo_desktop_lib::deeplink::DeepLinkHost links{
      *auth_,
      [](const std::string& event, const std::string& target, const nlohmann::ordered_json& payload) {
        return app_->emit_to(target, event, payload);
      },
      [] { zelqo::show_main_window(*app_); }};
  zelqo_desktop_lib::deeplink::handle_deep_link(links, *url);
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed in as bea@example.test"; }))
      << text("main", "account-state") << " / " << text("main", "account-message");
  EXPECT_TRUE(signed_in());
  EXPECT_TRUE(hidden("sign-in-cancel"));
  EXPECT_TRUE(standin_->refused().empty());

  click("sign-out");
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed out"; }));
  EXPECT_FALSE(signed_in());
}

TEST_F(Browser, TheAccountCardKeepsAWayForwardAndFollowsTheSession) {
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed out"; })) << text("main", "account-state");
  EXPECT_TRUE(hidden("account-retry"));

  // The credential store cannot be read as the page loads: the error, and a way to ask again.
  ASSERT_TRUE(collection_->lock()) << collection_->error();
  eval("main", "location.reload(); return ''");
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(spin_until([] { return text("main", "account-message") == "The credential store is unavailable."; }))
      << text("main", "account-state") << " / " << text("main", "account-message");
  EXPECT_EQ(text("main", "account-state"), "unknown");
  ASSERT_TRUE(collection_->unlock()) << collection_->error();
  click("account-retry");
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed out"; }))
      << text("main", "account-state") << " / " << text("main", "account-message");
  EXPECT_FALSE(hidden("sign-in"));
  EXPECT_TRUE(hidden("account-retry"));
  EXPECT_EQ(text("main", "account-message"), "");

  // A browser sign-in that the page started before it was loaded again ends through the link:
  // the program has the session, and the meeting status says so.
  std::error_code ec;
  fs::remove(opened_file(), ec);
  click("sign-in-google");
  const std::string authorize = standin_->base_url() + "/__standin/oauth/authorize?";
  std::string provider_page;
  ASSERT_TRUE(spin_until([&] {
    std::istringstream lines(read_file(opened_file()));
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(authorize, 0) == 0) provider_page = l;
    return !provider_page.empty();
  })) << read_file(opened_file());
  eval("main", "location.reload(); return ''");
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed out"; }));
  auto url = zelqo_desktop_lib::deeplink::parse_link(standin_->approve_sign_in(provider_page, "cid@example.test"));
  ASSERT_TRUE(url);
  zelqo_desktop_lib::deeplink::DeepLinkHost links{
      *auth_,
      [](const std::string& event, const std::string& target, const nlohmann::ordered_json& payload) {
        return app_->emit_to(target, event, payload);
      },
      [] { zelqo::show_main_window(*app_); }};
  zelqo_desktop_lib::deeplink::handle_deep_link(links, *url);
  ASSERT_TRUE(spin_until([] { return signed_in(); }));
  {
    std::lock_guard lock(meeting_->mu);
    meeting_->inner.signed_in = true;  // as the detector's signed-in check finds it
  }
  zelqo_desktop_lib::meeting_detector::emit_meeting_status(*app_);
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed in"; }))
      << text("main", "account-state") << " / " << text("main", "account-message");
  EXPECT_FALSE(hidden("sign-out"));
  EXPECT_TRUE(hidden("sign-in"));

  // The session ends elsewhere; the window comes back to the front.
  ASSERT_TRUE(zelqo_desktop_lib::auth::clear_session(*auth_));
  eval("main", "window.dispatchEvent(new FocusEvent('focus')); return ''");
  ASSERT_TRUE(spin_until([] { return text("main", "account-state") == "signed out"; }))
      << text("main", "account-state") << " / " << text("main", "account-message");
  EXPECT_FALSE(hidden("sign-in"));
  {
    std::lock_guard lock(meeting_->mu);
    meeting_->inner.signed_in = false;
  }
  zelqo_desktop_lib::meeting_detector::emit_meeting_status(*app_);
}

namespace {
// Another local program's web server on 127.0.0.1 (where WebKit sends every *.localhost name):
// it answers any request with a page and counts the requests.
class LocalServer {
 public:
  LocalServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++requests_;
        char buf[2048];
        (void)!read(c, buf, sizeof buf);
        const std::string page = "<html><title>Sign in</title><p id=fake>a false sign-in page</p></html>";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(page.size()) + "\r\n\r\n" + page;
        (void)!write(c, answer.data(), answer.size());
        close(c);
      }
    });
  }
  ~LocalServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};
}  // namespace

TEST_F(Browser, ALocalServersPageAtTheHttpFormOfOurHostDoesNotLoad) {
  LocalServer server;
  ASSERT_NE(server.port(), 0);
  std::error_code ec;
  fs::remove(opened_file(), ec);
  const std::string foreign = "http://zelqo.localhost:" + std::to_string(server.port()) + "/";
  eval("main", "location.href = '" + foreign + "'; return ''");
  ASSERT_TRUE(spin_until([&] { return read_file(opened_file()).find(foreign) != std::string::npos; }))
      << "the link never reached the opener";
  settle(300ms);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(uri("main"), "zelqo://localhost/index.html");
  EXPECT_EQ(eval("main", "return String(!!document.getElementById('config'))"), "true");

  // Links outside strict RFC 3986 as the engine hands them over reach the opener too.
  eval("main", "location.href = 'https://example.com/search?q=a|b'; return ''");
  EXPECT_TRUE(spin_until([] { return read_file(opened_file()).find("https://example.com/search?q=a|b") != std::string::npos; }))
      << read_file(opened_file());
  EXPECT_EQ(uri("main"), "zelqo://localhost/index.html");
}

namespace {
struct DownloadWatch {
  int started = 0, cancelled = 0, other_failures = 0;
};
}  // namespace

TEST_F(Browser, ADownloadDoesNotStart) {
  auto watch = std::make_shared<DownloadWatch>();
  // Connected after the host's own handler: by the time this runs the host has decided.
  gulong id = g_signal_connect_data(
      host_->web_context(), "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
        auto* w = static_cast<DownloadWatch*>(data);
        ++w->started;
        g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer p) {
                           auto* w = static_cast<DownloadWatch*>(p);
                           if (g_error_matches(e, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) ++w->cancelled;
                           else ++w->other_failures;
                         }),
                         w);
      }),
      watch.get(), nullptr, G_CONNECT_DEFAULT);

  // A file the view cannot show: refused at the response.
  std::size_t before = spy_->downloads.size();
  eval("main", "location.href = '/test/download.bin'; return ''");
  ASSERT_TRUE(spin_until([&] { return spy_->downloads.size() > before; }));
  EXPECT_EQ(spy_->downloads.back(), "zelqo://localhost/test/download.bin");

  // A link of our own pages that asks for a download: refused when the download starts.
  before = spy_->downloads.size();
  eval("main", R"JS(
    const a = document.createElement('a');
    a.href = '/favicon.svg';
    a.download = 'icon.svg';
    document.body.appendChild(a);
    a.click();
    return '')JS");
  ASSERT_TRUE(spin_until([&] { return spy_->downloads.size() > before; }));
  EXPECT_EQ(spy_->downloads.back(), "zelqo://localhost/favicon.svg");

  // A generated file offered for download never gets past the navigation guard.
  std::size_t navigations = spy_->navigations.size();
  eval("main", R"JS(
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['not for you'], {type: 'text/plain'}));
    a.download = 'notes.txt';
    document.body.appendChild(a);
    a.click();
    return '')JS");
  ASSERT_TRUE(spin_until([&] { return spy_->navigations.size() > navigations; }));
  EXPECT_EQ(spy_->navigations.back().rfind("blob:", 0), 0u) << spy_->navigations.back();
  settle(1000ms);
  g_signal_handler_disconnect(host_->web_context(), id);

  // The one that reached the download machinery was cancelled there; nothing was written.
  EXPECT_EQ(watch->started, 1);
  EXPECT_EQ(watch->cancelled, watch->started);
  EXPECT_EQ(watch->other_failures, 0);
  EXPECT_TRUE(fs::is_empty(downloads_dir()));
  EXPECT_EQ(uri("main"), "zelqo://localhost/index.html");
}

TEST_F(Browser, ASnapshotOfTheMainWindowIsWrittenAndIsNotBlank) {
  ASSERT_TRUE(spin_until([] { return eval("main", "return document.getElementById('config').dataset.loaded || ''") == "true"; }));
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto out = std::make_shared<Out>();
  webkit_web_view_get_snapshot(
      host_->web_view("main"), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> holder(static_cast<std::shared_ptr<Out>*>(data));
        (*holder)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        (*holder)->done = true;
      },
      new std::shared_ptr<Out>(out));
  ASSERT_TRUE(spin_until([&] { return out->done; }));
  ASSERT_NE(out->surface, nullptr);
  const char* build = std::getenv("ZELQO_BUILD_DIR");
  fs::path png = (build ? fs::path(build) : g_root) / "gtk-main-snapshot.png";
  EXPECT_EQ(cairo_surface_write_to_png(out->surface, png.c_str()), CAIRO_STATUS_SUCCESS);
  EXPECT_GT(fs::file_size(png), 0u);

  cairo_surface_flush(out->surface);
  int w = cairo_image_surface_get_width(out->surface), h = cairo_image_surface_get_height(out->surface);
  int stride = cairo_image_surface_get_stride(out->surface);
  const unsigned char* data = cairo_image_surface_get_data(out->surface);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
  cairo_surface_destroy(out->surface);
  EXPECT_GE(w, 900);
  EXPECT_GE(h, 500);
  // Text, the caption bar and the background: many colours, not one.
  EXPECT_GT(colours.size(), 20u);
}

TEST_F(Browser, TheMainWindowOpensAtItsSizeAndKeepsItsMinimum) {
  zelqo::Window* main = app_->window("main");
  GtkWindow* win = GTK_WINDOW(static_cast<zelqo::gtk::GtkWebWindow*>(main)->widget());
  auto inner = [&] {
    int w = 0, h = 0;
    gtk_window_get_size(win, &w, &h);
    return std::make_pair(w, h);
  };
  EXPECT_TRUE(spin_until([&] { return inner() == std::make_pair(1280, 820); })) << inner().first << "x" << inner().second;
  EXPECT_FALSE(gtk_window_get_decorated(win));
  int x = -1, y = -1;
  gtk_window_get_position(win, &x, &y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair((1920 - 1280) / 2, (1080 - 820) / 2));  // centred
  ASSERT_TRUE(main->set_size(500, 300).ok());
  EXPECT_TRUE(spin_until([&] { return inner() == std::make_pair(960, 600); })) << inner().first << "x" << inner().second;
  ASSERT_TRUE(main->set_size(1280, 820).ok());
  EXPECT_TRUE(spin_until([&] { return inner() == std::make_pair(1280, 820); }));
}

TEST_F(Browser, TheDockIsBuiltFromCodeWithItsSettings) {
  auto* dock = static_cast<zelqo::gtk::GtkWebWindow*>(app_->window("dock"));
  ASSERT_NE(dock, nullptr);
  GtkWindow* win = GTK_WINDOW(dock->widget());
  EXPECT_FALSE(dock->is_visible());
  EXPECT_FALSE(gtk_window_get_accept_focus(win));
  EXPECT_FALSE(gtk_window_get_focus_on_map(win));
  EXPECT_FALSE(gtk_window_get_decorated(win));
  EXPECT_FALSE(gtk_window_get_resizable(win));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(win));
  EXPECT_EQ(gtk_window_get_type_hint(win), GDK_WINDOW_TYPE_HINT_UTILITY);
  EXPECT_NE(dock->native_handle(), 0u);

  ASSERT_TRUE(dock->show_inactive().ok());
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(dock->widget()) != 0; }));
  ASSERT_TRUE(dock->set_size(600, 470).ok());
  ASSERT_TRUE(dock->set_position(1200, 40).ok());
  EXPECT_TRUE(spin_until([&] {
    auto r = dock->outer_rect();
    return r.ok() && r->width == 600 && r->height == 470 && r->x == 1200 && r->y == 40;
  }));
  ASSERT_TRUE(dock->hide().ok());
  EXPECT_FALSE(dock->is_visible());

  auto primary = host_->primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->area, (zelqo::Rect{0, 0, 1920, 1080}));  // scripts/with-xvfb's screen
  EXPECT_EQ(dock->monitor_from_point(100, 100), primary);
  EXPECT_FALSE(dock->monitor_from_point(5000, 100));
}

TEST_F(Browser, WindowStateComesBackButVisibilityNever) {
  zelqo::WindowConfig c;
  c.label = "probe";
  c.url = "index.html";
  c.width = 700;
  c.height = 500;
  c.visible = true;
  auto built = build(c);
  ASSERT_TRUE(built.ok()) << built.error();
  zelqo::Window* w = built.value();
  ASSERT_TRUE(w->set_size(820, 610).ok());
  ASSERT_TRUE(w->set_position(60, 70).ok());
  ASSERT_TRUE(spin_until([&] {
    auto r = w->outer_rect();
    return r.ok() && r->width == 820 && r->x == 60 && r->y == 70;
  }));
  settle(100ms);
  ASSERT_TRUE(w->close().ok());
  spin_until([&] { return host_->find_window("probe") == nullptr; });
  ASSERT_EQ(host_->find_window("probe"), nullptr);

  auto file = nlohmann::json::parse(read_file(g_root / "data" / ".window-state.json"));
  ASSERT_TRUE(file.contains("probe")) << file.dump();
  EXPECT_EQ(file["probe"]["width"], 820);
  EXPECT_EQ(file["probe"]["height"], 610);
  EXPECT_EQ(file["probe"]["x"], 60);
  EXPECT_EQ(file["probe"]["y"], 70);
  EXPECT_FALSE(file["probe"].contains("visible"));

  // Built again hidden: the place comes back, the window stays hidden as configured.
  c.visible = false;
  built = build(c);
  ASSERT_TRUE(built.ok());
  w = built.value();
  GtkWindow* gw = GTK_WINDOW(static_cast<zelqo::gtk::GtkWebWindow*>(w)->widget());
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_default_size(gw, &width, &height);
  EXPECT_EQ(width, 820);
  EXPECT_EQ(height, 610);
  settle(200ms);
  EXPECT_FALSE(w->is_visible());
  ASSERT_TRUE(w->show().ok());
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gw)) != 0; }));
  gtk_window_get_position(gw, &x, &y);
  EXPECT_EQ(x, 60);
  EXPECT_EQ(y, 70);
  ASSERT_TRUE(w->close().ok());

  // A window that was maximized comes back maximized.
  file["probe"]["maximized"] = true;
  write_file(g_root / "data" / ".window-state.json", file.dump());
  host_->options().window_state->load();
  built = build(c);
  ASSERT_TRUE(built.ok());
  w = built.value();
  ASSERT_TRUE(w->show().ok());
  EXPECT_TRUE(spin_until([&] { return w->is_maximized(); }, 5s));
  ASSERT_TRUE(w->close().ok());
}

namespace {
// GTK's own file chooser window (what GtkFileChooserNative shows without a portal), if one is up.
GtkWidget* file_chooser_window() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}
}  // namespace

TEST_F(Browser, TheAttachButtonOpensTheFileChooserAndThePickedFileIsAttached) {
  namespace note = zelqo_desktop_lib::note;
  note::Session rec;
  rec.id = note::new_uuid();
  rec.status = note::SessionStatus::Interrupted;
  rec.started_at = "2026-12-15T10:00:00Z";
  const fs::path folder = zelqo::paths::sessions_dir() / rec.id;
  fs::create_directories(folder);
  ASSERT_TRUE(note::write_session_file(folder, rec).ok());
  const std::string bytes = "Agenda\n1. budget\n2. hiring\n";
  const fs::path picked = g_root / "picked" / "agenda.txt";
  write_file(picked, bytes);

  // The form shows the draft an event names, as for a recording that starts.
  zelqo_desktop_lib::recorder::emit_draft(*app_, rec);
  ASSERT_TRUE(spin_until([&] { return eval("main", "return document.getElementById('draft').dataset.sessionId || ''") == rec.id; }));
  // A chooser left open would keep the command's coroutine, and so the runtime's shutdown at the suite's end, waiting.
  struct CancelLeftChooser {
    ~CancelLeftChooser() {
      if (GtkWidget* left = file_chooser_window()) {
        gtk_dialog_response(GTK_DIALOG(left), GTK_RESPONSE_CANCEL);
        spin_until([] { return file_chooser_window() == nullptr; }, 5s);
      }
    }
  } cancel_left_chooser;
  eval("main", "document.getElementById('draft-attach').click(); return ''");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = file_chooser_window()) != nullptr; })) << "no file chooser appeared";
  auto* main = static_cast<zelqo::gtk::GtkWebWindow*>(app_->window("main"));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(main->widget()));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Files and images");
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(chooser)));
  settle(300ms);

  // A person types the file's path into the chooser's location field and presses Return. The
  // loop keeps running here meanwhile, as it would for them.
  std::atomic<bool> typed{false};
  std::optional<int> status;
  std::thread person([&] {
    // "type" takes every argument after it as text, so Return is a command of its own.
    auto xdotool = [](const std::vector<std::string>& args) {
      std::vector<std::string> argv{"/usr/bin/xdotool"};
      argv.insert(argv.end(), args.begin(), args.end());
      zelqo::test::Child c(argv);
      return c.wait(30s);
    };
    status = xdotool({"windowfocus", "--sync", xid, "sleep", "0.3", "key", "--clearmodifiers", "ctrl+l", "sleep", "0.5",
                      "type", "--delay", "30", picked.string()});
    if (status == 0) status = xdotool({"sleep", "0.5", "key", "--clearmodifiers", "Return"});
    typed = true;
  });
  const bool listed = spin_until(
      [&] { return typed && eval("main", "return document.getElementById('draft-attachments').dataset.count || ''") == "1"; },
      45s);
  person.join();
  EXPECT_EQ(file_chooser_window(), nullptr) << "the chooser is still open";
  ASSERT_EQ(status, 0) << "xdotool failed";
  ASSERT_TRUE(listed) << eval("main", "return document.getElementById('draft').outerHTML");
  EXPECT_EQ(eval("main", "return document.querySelector('#draft-attachments li').firstChild.textContent"),
            "agenda.txt (" + std::to_string(bytes.size()) + " bytes) ");

  // The record lists the copy, and the copy holds the file's bytes.
  auto stored = note::read_session_file(folder);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  ASSERT_EQ(stored->attachments.size(), 1u);
  const auto& a = stored->attachments[0];
  EXPECT_EQ(a.name, "agenda.txt");
  EXPECT_EQ(a.size_bytes, bytes.size());
  EXPECT_EQ(a.content_type, "text/plain");
  EXPECT_EQ(a.file, a.id + "-agenda.txt");
  EXPECT_FALSE(a.uploaded);
  EXPECT_EQ(read_file(folder / "attachments" / a.file), bytes);
  EXPECT_EQ(eval("main", "return document.querySelector('#draft-attachments li').dataset.id"), a.id);
}

// Runs last: the loop's own run, ended by a window's close request through the exit path.
TEST_F(Browser, RunEndsWithTheExitCodeAfterACloseRequest) {
  bool exited = false;
  host_->set_exit_handler([&] { exited = true; });
  int code = host_->run(*app_, [] {
    zelqo::WindowConfig c;
    c.label = "closer";
    c.url = "index.html";
    auto w = host_->build_window(*app_, c, zelqo::WindowHooks{nullptr, nullptr, nullptr, [](const zelqo::WindowEvent& e) {
                                                              if (e.kind == zelqo::WindowEventKind::CloseRequested) app_->exit(7);
                                                            }});
    ASSERT_TRUE(w.ok());
    app_->post_main([] { (void)app_->window("closer")->close(); });
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(exited);
  EXPECT_EQ(host_->find_window("closer"), nullptr);
  host_->set_exit_handler(nullptr);
}

}  // namespace
