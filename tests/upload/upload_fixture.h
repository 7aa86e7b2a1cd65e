// A fixture for the upload tests: the stand-in service, a person signed in to it with the
// account's own sign-in (refresh token in the real Secret Service, under an entry of this test's
// own), an application on the headless host that records the upload events, a sessions folder
// of the test's own, recordings made on disk with chunk blobs, and a driven clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "auth/auth_state.h"
#include "auth/sign_in.h"
#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "note/session_store.h"
#include "platform/linux/secret/libsecret_store.h"
#include "support/auth_fake_clock.h"
#include "support/standin_suite.h"
#include "support/temp_dir.h"
#include "upload/api.h"
#include "upload/worker.h"
#include "support/sha256.h"

namespace zelqo::test {

namespace up = zelqo_desktop_lib::upload;
namespace note = zelqo_desktop_lib::note;

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

class UploadFixture : public StandinSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StandinSuite::SetUp());
    standin_->configure({{"reject_calendar_event", false}, {"withhold_links", nlohmann::json::array()}});
    clock_.set_unix_seconds(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    sink_ = std::tmpfile();
    app_ = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(nullptr, sink_));
    for (const char* name : {"upload://progress", "upload://done", "upload://failed"}) {
      app_->listen(name, [this, name](const nlohmann::ordered_json& payload) {
        if (on_event_) on_event_(name, payload);
        std::lock_guard lock(mu_);
        events_.push_back({name, payload});
        cv_.notify_all();
      });
    }

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test_name = std::string(info->test_suite_name()) + "." + info->name();
    for (auto& c : test_name)
      c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '-';
    email_ = test_name + "." + std::to_string(::getpid()) + "@example.test";
    auto client = zelqo_desktop_lib::net::service_client();
    ASSERT_TRUE(client) << client.error().message;
    auth_ = std::make_shared<zelqo_desktop_lib::auth::AuthState>(
        *client, secrets_,
        zelqo_desktop_lib::auth::CredentialEntry{"ai.hollarn.desktop.test." + test_name + "." + std::to_string(::getpid()),
                                                 "refresh_token"});
    ASSERT_TRUE(app_->manage(auth_));
    sign_in();
    standin_->clear_requests();

    auto upload_client = up::build_upload_client();
    ASSERT_TRUE(upload_client) << upload_client.error().message;
    client_.emplace(*upload_client);
    store_.emplace(dir_ / "sessions");
  }

  void TearDown() override {
    if (app_) up::stop_upload_worker(*app_);
    on_event_ = nullptr;
    app_.reset();  // joins the worker's task
    // Whatever a test did, the worker kept to the service's rules.
    for (const auto& r : standin_->refused()) ADD_FAILURE() << "the service refused: " << r.dump();
    std::fclose(sink_);
    if (auth_) (void)secrets_.remove(auth_->entry.service, auth_->entry.account);
  }

  // The person signs in with a one-time code, as the sign-in command does.
  void sign_in() {
    const std::string code = standin_->seed_account(email_);
    auto signed_in = zelqo_desktop_lib::auth::auth_verify_otp(*auth_, email_, code);
    ASSERT_TRUE(signed_in) << signed_in.error().dump();
  }

  // ---- recordings on disk ----
  struct Recording {
    std::string id;
    std::vector<std::string> chunks;       // the blobs, by index
    std::vector<std::string> attachments;  // the attached files' bytes, by position
  };

  static std::string new_id() {
    static std::mt19937_64 rng(std::random_device{}());
    static std::mutex m;
    std::lock_guard lock(m);
    char buf[40];
    const auto a = rng(), b = rng();
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>((b >> 48) & 0xfff), static_cast<unsigned long long>(b & 0xffffffffffffull));
    return buf;
  }

  // Printable bytes: the stand-in's request log (which tests read) keeps the first bytes of
  // every body and cannot show bytes that are not UTF-8.
  static std::string blob(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(' ' + rng() % 95);
    return out;
  }

  // A "ready" recording with `chunks` chunk files (small distinct blobs) and the given
  // attachments (name, content type), changed by `tweak` before it is written.
  Recording make_recording(std::size_t chunks, const std::function<void(note::Session&)>& tweak = {},
                           const std::vector<std::pair<std::string, std::string>>& attachments = {}) {
    Recording r;
    r.id = new_id();
    auto sessions = store_->sessions_dir();
    EXPECT_TRUE(sessions);
    const auto folder = *sessions / r.id;
    std::filesystem::create_directories(folder);
    note::Session s;
    s.id = r.id;
    s.status = note::SessionStatus::Ready;
    s.started_at = "2025-03-04T09:08:07Z";
    s.duration_seconds = 61.2;
    for (std::size_t i = 0; i < chunks; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "chunk_%03zu.m4a", i);
      r.chunks.push_back(blob(2000 + 997 * i, std::hash<std::string>{}(r.id) + i));
      write_file(folder / "mixed" / name, r.chunks.back());
      s.chunks.push_back(name);
    }
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      note::LocalAttachment a;
      a.id = new_id();
      a.name = attachments[i].first;
      a.file = a.id + "-" + a.name;
      a.content_type = attachments[i].second;
      r.attachments.push_back(blob(1500 + i, std::hash<std::string>{}(a.id)));
      a.size_bytes = r.attachments.back().size();
      write_file(folder / "attachments" / a.file, r.attachments.back());
      s.attachments.push_back(a);
    }
    if (tweak) tweak(s);
    EXPECT_TRUE(note::write_session_file(folder, s));
    return r;
  }

  note::Session load(const std::string& id) {
    auto s = store_->load_session(id);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : note::Session{};
  }
  bool folder_exists(const std::string& id) { return std::filesystem::exists(dir_ / "sessions" / id); }

  // ---- the work ----
  zelqo::Status<up::UploadError> attempt(const std::string& id) {
    return up::upload_session(*app_, *client_, clock_, *store_, id);
  }

  void start_worker(zelqo::Clock* clock = nullptr) {
    up::UploadWorkerOptions o;
    o.clock = clock ? clock : &clock_;
    o.sessions_folder = dir_ / "sessions";
    ASSERT_TRUE(up::start_upload_worker(*app_, o));
  }

  // ---- events ----
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> events_of(const std::string& id) {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.payload.value("sessionId", "") == id) out.push_back(e);
    return out;
  }
  // Waits (real time, bounded) until the recording's job has ended: "upload://done", or
  // "upload://failed" with "retrying" false. Gives that event.
  std::optional<Event> wait_end(const std::string& id, std::size_t nth = 1,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (e.payload.value("sessionId", "") != id) continue;
        if (e.name == "upload://done" || (e.name == "upload://failed" && !e.payload.value("retrying", true))) {
          if (++seen == nth) {
            found = e;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }

  // ---- the stand-in's view ----
  std::vector<nlohmann::json> my_meetings() {
    std::vector<nlohmann::json> out;
    const auto st = standin_->state();
    for (const auto& m : st["meetings"])
      if (m["owner"] == email_) out.push_back(m);
    return out;
  }
  // Adds a scripted fault on the stand-in.
  void fault(const std::string& route, int status, const nlohmann::json& body = nullptr, int count = 1) {
    nlohmann::json f = {{"route", route}, {"status", status}, {"count", count}};
    if (!body.is_null()) f["body"] = body;
    standin_->fault(f);
  }

  TempDir dir_;
  zelqo_desktop_lib::platform::secret_service::LibsecretStore secrets_;
  FakeClock clock_;
  std::FILE* sink_ = nullptr;
  std::unique_ptr<zelqo::App> app_;
  std::shared_ptr<zelqo_desktop_lib::auth::AuthState> auth_;
  std::optional<zelqo_desktop_lib::net::HttpClient> client_;
  std::optional<note::SessionStore> store_;
  std::string email_;
  // Runs on the worker's thread for every upload event, before it is recorded.
  std::function<void(const std::string&, const nlohmann::ordered_json&)> on_event_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace zelqo::test
