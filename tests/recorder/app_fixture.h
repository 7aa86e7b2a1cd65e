// A program on the headless host with the recorder's states and commands, its store in a
// temporary folder, and every event and hook call collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "framework/commands.h"
#include "note/session_store.h"
#include "recorder/commands.h"
#include "recorder/engine.h"
#include "recorder/recorder.h"
#include "support/temp_dir.h"

namespace zelqo_desktop_lib::recorder::test {

using ojson = nlohmann::ordered_json;

// An answer as the page reads it (a record answered as its own text is parsed back).
inline ojson answer_value(const zelqo::json& v) { return ojson::parse(zelqo::dump_json(v)); }

// Fixture for every recorder test. SetUp wires a fresh App to a host whose output goes to a
// temporary file, so each test starts with no recording, an empty store and nothing collected.
class RecorderApp : public ::testing::Test {
 protected:
  // The steps run in this order: host, state, commands, windows, listeners, then hooks. The hooks
  // are installed last, after customize, so a subclass can change them before set_hooks takes its
  // copy.
  void SetUp() override {
    // Answers that the host writes go to this file; tests that drive the host by text read them
    // back from it by their id.
    sink_ = std::tmpfile();
    app_ = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(nullptr, sink_));
    app_->manage(std::make_shared<RecorderState>());
    app_->commands().bind(commands());
    // Both windows are built because tests call commands as "main" and edit drafts as "dock".
    for (const char* label : {"main", "dock"}) {
      zelqo::WindowConfig c;
      c.label = label;
      ASSERT_TRUE(app_->host().build_window(*app_, c, {}).ok());
    }
    // Each listener stores its event name with the payload under mu_ and wakes wait_for, so events
    // emitted on other threads are also seen.
    for (const char* name : {"recorder://state", "recorder://draft", "recorder://tick", "recorder://event",
                             "recorder://live", "recorder://transcript", "upload://failed"})
      app_->listen(name, [this, name](const ojson& p) {
        std::lock_guard lock(mu_);
        events_.emplace_back(name, p);
        cv_.notify_all();
      });
    // The hooks stand in for the real effects: uploads are only recorded, dock shows are counted
    // and each hide's delay is kept. The sessions folder is the one store() reads.
    RecorderHooks h;
    h.sessions_folder = dir_ / "sessions";
    h.queue_upload = [this](zelqo::App&, const std::string& id) {
      std::lock_guard lock(mu_);
      queued_.push_back(id);
      cv_.notify_all();
    };
    h.show_dock = [this](zelqo::App&) {
      std::lock_guard lock(mu_);
      ++dock_shown_;
    };
    h.hide_dock_after = [this](zelqo::App&, double s) {
      std::lock_guard lock(mu_);
      dock_hides_.push_back(s);
    };
    customize(h);
    rs().set_hooks(h);
  }
  // Does nothing by default; it is overridden to add hooks.
  virtual void customize(RecorderHooks&) {}

  // The capture is stopped first. If running_mu can be taken without blocking, a recording left
  // running is told to stop and cleared. The App goes before the sink it writes to is closed.
  void TearDown() override {
    stop_capture(rs().engine);
    if (auto r = rs().running_mu.try_lock()) {
      if (rs().running) rs().running->stop->store(true);
      rs().running.reset();
      rs().running_mu.unlock();
    }
    app_.reset();
    std::fclose(sink_);
  }

  RecorderState& rs() { return app_->state<RecorderState>(); }
  note::SessionStore store() { return note::SessionStore(dir_ / "sessions"); }

  // A record on disk, as earlier runs leave them.
  note::Session stored(const std::string& id, note::SessionStatus status, const std::string& started_at,
                       std::vector<std::string> chunks = {}) {
    note::Session s;
    s.id = id;
    s.status = status;
    s.started_at = started_at;
    s.chunks = std::move(chunks);
    s.last_error = "earlier";
    // session_dir checks the id, so only ids the store accepts can be used here.
    auto dir = store().session_dir(id);
    EXPECT_TRUE(dir.ok());
    std::filesystem::create_directories(dir.value());
    EXPECT_TRUE(note::write_session_file(dir.value(), s).ok());
    return s;
  }

  // Only the values are set; the window and everything else keep their defaults unless the caller
  // sets them.
  CommandArgs args(json values = json::object()) {
    CommandArgs a;
    a.values = std::move(values);
    return a;
  }

  // Returns a copy taken under the lock, so callers can iterate it while listeners keep appending.
  std::vector<std::pair<std::string, ojson>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<ojson> events_named(const std::string& name) {
    std::vector<ojson> out;
    for (auto& [n, p] : events())
      if (n == name) out.push_back(p);
    return out;
  }
  // Waits until pred holds over the events (true) or the time runs out (false).
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // pred runs without mu_ held, because predicates usually call events(), which locks the same
      // non-recursive mutex.
      if (pred()) return true;
      std::unique_lock lock(mu_);
      // The wait wakes on every event or after 50 ms, whichever comes first, and then re-checks.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // One last check after the deadline, so an event that arrived during the final wait still
    // counts.
    return pred();
  }
  std::vector<std::string> queued() {
    std::lock_guard lock(mu_);
    return queued_;
  }

  zelqo::test::TempDir dir_;
  std::FILE* sink_ = nullptr;
  std::unique_ptr<zelqo::App> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, ojson>> events_;
  std::vector<std::string> queued_;
  // Counted under mu_ by the show_dock hook.
  int dock_shown_ = 0;
  std::vector<double> dock_hides_;
};

}  // namespace zelqo_desktop_lib::recorder::test
