// The updater's phase rules, its failure wording and its status record, on an injected clock
// and a scripted facility.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "framework/app.h"
#include "framework/headless/headless_host.h"
#include "support/auth_fake_clock.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace zelqo_desktop_lib::updater {
namespace {

using ojson = nlohmann::ordered_json;
using Kind = CheckOutcome::Kind;

// Every update comes from 0.2.16 for linux-x86_64. Notes default to "Fixes."; tests pass
// std::nullopt or blank text to cover missing notes.
Update make_update(const std::string& version, std::optional<std::string> notes = "Fixes.") {
  Update u;
  u.version = version;
  u.current_version = "0.2.16";
  u.notes = std::move(notes);
  u.target = "linux-x86_64";
  u.download_url = "https://download.example.test/zelqo-" + version + ".tar.gz";
  return u;
}

class UpdaterRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The headless host writes to this temporary file, which is closed in TearDown only after the
    // app is gone.
    sink_ = std::tmpfile();
    app_ = std::make_unique<zelqo::App>(std::make_unique<zelqo::HeadlessHost>(nullptr, sink_));
    app_->manage(std::make_shared<UpdaterState>());
    zelqo::WindowConfig c;
    c.label = "main";
    ASSERT_TRUE(app_->host().build_window(*app_, c, {}).ok());
    // Every status event is stored under mu_ and wakes wait_events. Events may come from other
    // threads, so the list is guarded.
    app_->listen("updater://status", [this](const ojson& p) {
      std::lock_guard lock(mu_);
      events_.push_back(p);
      cv_.notify_all();
    });
    deps_ = std::make_shared<UpdaterDeps>();
    deps_->clock = &clock_;
    // Each check counts itself and advances the injected clock by check_takes_ (100 ms unless a
    // test changes it), so timing rules see the check's length without real waiting. A non-empty
    // check_error_ takes precedence over found_.
    deps_->check = [this]() -> zelqo::Result<std::optional<Update>> {
      ++checks_;
      clock_.advance(check_takes_);
      if (!check_error_.empty()) return zelqo::err(check_error_);
      return found_;
    };
    deps_->is_recording = [this] { return recording_; };
    // Closing the recorder succeeds only while no recording runs, and the hand-over is called off
    // through this when recording_ is true.
    deps_->close_recorder = [this] { return !recording_; };
    deps_->executable_dir = [this]() -> std::optional<std::filesystem::path> { return exe_dir_.path(); };
    // An "uninstall" file beside the executable marks the copy as installed; without it, install
    // is refused.
    zelqo::test::write_file(exe_dir_ / "uninstall", "#!/bin/sh\n");
  }
  void TearDown() override {
    // The runtime is shut down before the app is destroyed, and the sink is closed last.
    app_->runtime().shutdown();
    app_.reset();
    if (sink_) std::fclose(sink_);
  }

  UpdaterState& state() { return app_->state<UpdaterState>(); }
  std::vector<ojson> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["phase"].get<std::string>());
    return out;
  }
  // This waits at most 5 s for n events, for events sent from another thread.
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
  }
  UpdatePhase phase() {
    // phase is read under phase_mu, the lock that guards it.
    std::lock_guard lock(state().phase_mu);
    return state().phase;
  }
  // A failed ASSERT here returns from this helper only, and the calling test continues.
  void check() { ASSERT_TRUE(app_update_check(*app_, deps_).ok()); }

  std::FILE* sink_ = nullptr;
  std::unique_ptr<zelqo::App> app_;
  std::shared_ptr<UpdaterDeps> deps_;
  zelqo::test::FakeClock clock_;
  zelqo::test::TempDir exe_dir_;
  std::chrono::duration<double> check_takes_{0.1};
  std::string check_error_;
  std::optional<Update> found_;
  std::atomic<int> checks_{0};
  bool recording_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ojson> events_;
};

TEST_F(UpdaterRules, AQuickCheckStillShowsCheckingFor900ms) {
  found_ = make_update("0.2.17");
  // The check takes 100 ms on the injected clock, so one sleep of 800 ms brings the time
  // "checking" is shown up to the 900 ms minimum. Attention is 1 after one manual check.
  check();
  ASSERT_EQ(clock_.sleeps().size(), 1u);
  EXPECT_NEAR(clock_.sleeps()[0], 0.8, 1e-6);  // 100 ms of check, then 800 ms more
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "available"}));
  EXPECT_EQ(events().back().dump(),
            R"({"currentVersion":"0.2.16","attention":1,"phase":"available","version":"0.2.17","notes":"Fixes."})");

  // A slow check waits no further.
  check_takes_ = std::chrono::duration<double>(1.5);
  // At 1.5 s the check has already passed 900 ms, so no sleep is added and the count stays at one.
  check();
  EXPECT_EQ(clock_.sleeps().size(), 1u);
}

TEST_F(UpdaterRules, TwoQuickChecksRunOneCheckAndCountAttentionTwice) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // The check blocks until released. entered is a promise, so a second call into this check would
  // throw on set_value, and checks_ must stay at 1.
  deps_->check = [&, released]() -> zelqo::Result<std::optional<Update>> {
    ++checks_;
    entered.set_value();
    released.wait();
    // A found update: "upToDate" would be cleared at once on this clock.
    return std::optional<Update>(make_update("0.2.17"));
  };
  std::thread first([&] { check(); });
  entered.get_future().wait();
  // The second manual check joins the running one: it returns at once and sends "checking" again
  // with attention raised to 2.
  check();  // answers at once: the running check goes on
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events()[1]["phase"], "checking");
  EXPECT_EQ(events()[1]["attention"], 2);
  release.set_value();
  first.join();
  EXPECT_EQ(checks_.load(), 1);
  // The single check's result is published carrying both requests' attention.
  EXPECT_EQ(events().back()["phase"], "available");
  EXPECT_EQ(events().back()["attention"], 2);
}

TEST_F(UpdaterRules, UpToDateTurnsIdleSixSecondsLaterUnlessSomethingChanged) {
  // With no update found, the check ends at "upToDate". A 6 s sleep on the clock then clears it to
  // idle, possibly from another thread, which is why the test uses wait_events.
  check();
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "upToDate", "idle"}));
  auto sleeps = clock_.sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 6.0), sleeps.end());

  // A change in between cancels the clearing.
  auto [changed, generation] = replace_update_phase(state(), UpdatePhase::up_to_date());
  ASSERT_TRUE(changed);
  replace_update_phase(state(), UpdatePhase::available("0.2.17", std::nullopt));
  // Here the generation is stale because "available" came after it, so the phase stays as it is.
  clear_update_status_later(*app_, generation, *deps_);
  EXPECT_EQ(phase().tag, PhaseTag::Available);
  // Without one it clears.
  auto again = replace_update_phase(state(), UpdatePhase::up_to_date());
  // With the current generation the clearing goes through and the phase becomes idle.
  clear_update_status_later(*app_, again.second, *deps_);
  EXPECT_EQ(phase().tag, PhaseTag::Idle);
}

TEST_F(UpdaterRules, AFailedManualCheckShowsTheKnownUpdateAgain) {
  // A connection failure is worded as a problem reaching the server.
  check_error_ = "network error (connect): Could not connect to server";
  check();
  EXPECT_EQ(events().back()["phase"], "checkFailed");
  EXPECT_EQ(events().back()["message"], "Zelqo couldn't reach the update server. Check your connection.");

  check_error_.clear();
  found_ = make_update("0.2.17", "  \n\t ");  // blank notes count as none
  check();
  EXPECT_EQ(events().back()["notes"], nullptr);
  // A failed check after a found update shows the known update again instead of the failure.
  // Attention 3 counts all three manual checks.
  check_error_ = "the update manifest is not a JSON object";
  check();
  EXPECT_EQ(events().back().dump(),
            R"({"currentVersion":"0.2.16","attention":3,"phase":"available","version":"0.2.17","notes":null})");
  ASSERT_TRUE(pending_update(state()));  // a failed check keeps it
  EXPECT_EQ(pending_update(state())->version, "0.2.17");
}

// White space is Unicode's, not only ASCII's: notes of no-break, ideographic or line-separator
// spaces are none; any other character keeps the notes as they stand.
TEST(ReleaseNotes, WhiteSpaceOnlyIsNone) {
  // Each row pairs notes with whether they are kept. Kept notes come back exactly as given,
  // including leading and trailing white space.
  const std::pair<const char*, bool> rows[] = {
      {"", false},
      {" \t\r\n\v\f", false},
      {"\u00a0", false},
      {"\u3000\u3000", false},
      {"\u2028", false},
      {" \u2029\u0085\u1680\u2000\u200a\u202f\u205f ", false},
      {"\u00a0Fixes.\u3000", true},
      {"\u200b", true},  // a zero-width space is no white space
      {".", true},
  };
  for (const auto& [notes, kept] : rows) {
    SCOPED_TRACE(notes);
    auto n = release_notes(make_update("0.2.17", notes));
    if (kept) EXPECT_EQ(n, std::optional<std::string>(notes));
    else EXPECT_EQ(n, std::nullopt);
  }
  // Absent notes stay absent.
  EXPECT_EQ(release_notes(make_update("0.2.17", std::nullopt)), std::nullopt);
}

TEST_F(UpdaterRules, BackgroundChecksPublishQuietlyAndLeaveAFailedInstallOfTheSameVersion) {
  // Each row sets the phase and the installing flag, runs one background pass, and compares the
  // result. An empty after means the pass must leave the phase alone, and then no event may be
  // sent.
  struct Row {
    const char* name;
    UpdatePhase before;
    std::optional<std::string> found;  // nothing: no update
    std::string error;
    bool installing;
    std::optional<UpdatePhase> after;  // nothing: unchanged
    int checks;
  };
  const auto failed = UpdatePhase::failed("0.2.17", "The update didn't install. Try again in a moment.");
  // In the background a failure changes nothing. Finding the version that just failed to install
  // leaves the failure shown, while a newer version replaces it. While installing, no check runs
  // at all.
  const Row rows[] = {
      {"found becomes available", UpdatePhase::idle(), "0.2.17", "", false,
       UpdatePhase::available("0.2.17", "Fixes."), 1},
      {"no update becomes idle", UpdatePhase::up_to_date(), std::nullopt, "", false, UpdatePhase::idle(), 1},
      {"a failure changes nothing", UpdatePhase::check_failed("x"), std::nullopt, "network down", false, std::nullopt, 1},
      {"the failed version found again stays failed", failed, "0.2.17", "", false, std::nullopt, 1},
      {"another version after a failure shows", failed, "0.2.18", "", false, UpdatePhase::available("0.2.18", "Fixes."), 1},
      {"skipped while installing", UpdatePhase::installing("0.2.17"), "0.2.18", "", true, std::nullopt, 0},
  };
  for (const auto& row : rows) {
    replace_update_phase(state(), row.before);
    // installing is set directly to reproduce an install in progress.
    state().installing = row.installing;
    found_ = row.found ? std::optional<Update>(make_update(*row.found)) : std::nullopt;
    check_error_ = row.error;
    // The count is reset for each row, so it shows whether this pass ran the check.
    checks_ = 0;
    const std::size_t before = events().size();
    background_check_pass(*app_, *deps_);
    EXPECT_EQ(checks_.load(), row.checks) << row.name;
    EXPECT_EQ(phase(), row.after.value_or(row.before)) << row.name;
    EXPECT_EQ(events().size(), before + (row.after ? 1 : 0)) << row.name;
    // The checking flag must be down after every pass, including the skipped one.
    EXPECT_FALSE(state().checking.load()) << row.name;
  }
  // The flag is lowered so no install stays marked for TearDown.
  state().installing = false;
}

TEST_F(UpdaterRules, TheBackgroundTaskWaits20SecondsThenFourHours) {
  int passes = 0;
  // The predicate answers true three times and then false. That gives three checks and four waits:
  // the first of 20 s, the others of 14400 s, which is four hours.
  run_update_checks(*app_, *deps_, [&] { return passes++ < 3; });
  EXPECT_EQ(checks_.load(), 3);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{20, 14400, 14400, 14400}));
}

TEST(UpdaterWording, ErrorsAreClassifiedByTheirWords) {
  const std::string reach = "Zelqo couldn't reach the update server. Check your connection.";
  const std::string cannot = "Zelqo couldn't check for updates.";
  const std::string verify = "The update couldn't be verified, so it wasn't installed.";
  const std::string replace = "Zelqo couldn't replace itself. Reinstall Zelqo from download.zelqo.app.";
  const std::string stopped = "The download stopped. Check your connection and try again.";
  const std::string other = "The update didn't install. Try again in a moment.";
  // Matching ignores case (REQUEST, Connect, DENIED). A text with both "signature" and "network"
  // is a reach problem for a check but a verification problem for an install, so the two functions
  // weigh the words in different orders.
  struct Row {
    std::string text, check, install;
  } rows[] = {
      {"Update manifest REQUEST failed with status: 500", reach, stopped},
      {"network error (timeout): Operation timed out after 20000 milliseconds", reach, stopped},
      {"Could not Connect", reach, stopped},
      {"DNS lookup failed", reach, stopped},
      {"offline", reach, stopped},
      {"timeout", reach, stopped},
      {"the update manifest is not a JSON object", cannot, other},
      {"Download request failed with status: 404", reach, stopped},
      {"the update's signature does not match the download", cannot, verify},
      {"signature and network both", reach, verify},
      {"cannot write the download beside the installed copy: Permission denied", cannot, replace},
      {"Read-only file system", cannot, replace},
      {"access DENIED", cannot, replace},
      {"the update archive could not be unpacked: Path contains '..'", cannot, other},
  };
  for (const auto& r : rows) {
    // Each text is classified twice: once as a check failure and once as an install failure.
    EXPECT_EQ(check_error_message(r.text), r.check) << r.text;
    EXPECT_EQ(install_error_message(r.text), r.install) << r.text;
  }
}

TEST_F(UpdaterRules, InstallRefusalsComeInTheirOrder) {
  // Each case below must be refused before deps_->install runs; installs counts any call that gets
  // through.
  auto install = [&] { return app_update_install(*app_, *deps_); };
  int installs = 0;
  deps_->install = [&](const Update&, const auto&, const auto&, const auto&) -> zelqo::Status<> {
    ++installs;
    return zelqo::err(std::string("x"));
  };
  // A running recording is refused first, even when no update is pending.
  recording_ = true;
  auto r = install();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Finish your recording first. Zelqo restarts to update.");
  recording_ = false;
  // A missing pending update comes next. Neither refusal sends a status event.
  EXPECT_EQ(install().error(), "There is no update to install.");
  EXPECT_TRUE(events().empty());  // neither refusal changes the phase

  set_pending_update(state(), make_update("0.2.17"));
  // Without the uninstall marker the copy counts as not installed, and this refusal sets the phase
  // to failed for the pending version.
  std::filesystem::remove(exe_dir_ / "uninstall");
  const std::string not_installed = "This copy of Zelqo doesn't run from the Zelqo app, so it can't update itself.";
  EXPECT_EQ(install().error(), not_installed);
  EXPECT_EQ(phase(), UpdatePhase::failed("0.2.17", not_installed));
  // An unknown executable folder is refused with the same message.
  deps_->executable_dir = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_EQ(install().error(), not_installed);

  deps_->executable_dir = [this]() -> std::optional<std::filesystem::path> { return exe_dir_.path(); };
  zelqo::test::write_file(exe_dir_ / "uninstall", "#!/bin/sh\n");
  // While an install is already running, the next one is refused.
  state().installing = true;
  EXPECT_EQ(install().error(), "The update is already being installed.");
  // None of the refusals reached the install step.
  EXPECT_EQ(installs, 0);
  state().installing = false;
}

TEST_F(UpdaterRules, ARecordingStartedDuringTheDownloadCallsTheHandOverOff) {
  set_pending_update(state(), make_update("0.2.17"));
  replace_update_phase(state(), UpdatePhase::available("0.2.17", "Fixes."));
  bool handed_over = false;
  // The scripted install reports one chunk, then a recording starts before the download finishes.
  // may_hand_over goes through close_recorder, which refuses while recording.
  deps_->install = [&](const Update&, const zelqo::updater::Updater::OnChunk& chunk,
                       const zelqo::updater::Updater::OnFinished& finished,
                       const zelqo::updater::Updater::MayHandOver& may_hand_over) -> zelqo::Status<> {
    chunk(100, 100u);
    recording_ = true;  // started by the person or by meeting detection meanwhile
    finished();
    if (!may_hand_over()) return zelqo::err(std::string("called off"));
    handed_over = true;
    return zelqo::ok_unit();
  };
  auto r = app_update_install(*app_, *deps_);
  ASSERT_FALSE(r.ok());
  // The app reports the recording, not the "called off" text from the install step.
  EXPECT_EQ(r.error(), "Finish your recording first. Zelqo restarts to update.");
  EXPECT_FALSE(handed_over);
  // After the call-off the install flag is down, the update is still pending, and the phase is
  // back at "available" with an event sent for it.
  EXPECT_FALSE(state().installing.load());
  EXPECT_TRUE(pending_update(state()));
  EXPECT_EQ(phase(), UpdatePhase::available("0.2.17", "Fixes."));
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back()["phase"], "available");

  // Without a recording the same install hands over.
  recording_ = false;
  // With no recording, the same call gets a yes from may_hand_over and the install succeeds.
  deps_->install = [&](const Update&, const auto&, const auto&,
                       const zelqo::updater::Updater::MayHandOver& may_hand_over) -> zelqo::Status<> {
    if (!may_hand_over()) return zelqo::err(std::string("called off"));
    handed_over = true;
    return zelqo::ok_unit();
  };
  EXPECT_TRUE(app_update_install(*app_, *deps_).ok());
  EXPECT_TRUE(handed_over);
}

TEST_F(UpdaterRules, DownloadProgressIsThrottledButTheLastChunkAlwaysShows) {
  set_pending_update(state(), make_update("0.2.17"));
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
  };
  for (const Case& c : {Case{"unknown length", std::nullopt}, Case{"known length", 1000u}}) {
    events_.clear();
    // Ten chunks of 100 bytes, 50 ms apart.
    deps_->install = [&](const Update&, const zelqo::updater::Updater::OnChunk& chunk,
                         const zelqo::updater::Updater::OnFinished& finished, const auto&) -> zelqo::Status<> {
      // Ten 100-byte chunks arrive 50 ms apart on the injected clock.
      for (int i = 0; i < 10; ++i) {
        clock_.advance(std::chrono::milliseconds(50));
        chunk(100, c.total);
      }
      finished();
      // The 404 text maps to the "download stopped" wording.
      return zelqo::err(std::string("Download request failed with status: 404"));
    };
    auto r = app_update_install(*app_, *deps_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The download stopped. Check your connection and try again.") << c.name;
    std::vector<std::uint64_t> shown;
    for (const auto& e : events())
      if (e["phase"] == "downloading") {
        shown.push_back(e["downloaded"].get<std::uint64_t>());
        // The first, before any chunk, knows no total yet.
        if (e["downloaded"] != 0) EXPECT_EQ(e["total"], c.total ? ojson(*c.total) : ojson(nullptr)) << c.name;
      }
    // Every 150 ms (the third chunk after each emission), and the full count once it is known.
    std::vector<std::uint64_t> expected{0, 300, 600, 900};
    // Without a total, the tenth chunk's 1000 falls between emissions and is never shown.
    if (c.total) expected.push_back(1000);
    EXPECT_EQ(shown, expected) << c.name;
    ASSERT_GE(events().size(), 2u);
    // finished() moves the phase to installing before the failure is published.
    EXPECT_EQ(events()[events().size() - 2]["phase"], "installing") << c.name;
    // The failure carries attention 0 and the version that failed.
    EXPECT_EQ(events().back().dump(),
              R"({"currentVersion":"0.2.16","attention":0,"phase":"failed","version":"0.2.17","message":"The download stopped. Check your connection and try again."})")
        << c.name;
    EXPECT_FALSE(state().installing.load());
    EXPECT_TRUE(pending_update(state()));  // the person can try again
  }
}

TEST_F(UpdaterRules, TheStatusRecordKeepsItsKeysInOrder) {
  // Keys come out as currentVersion, attention, phase, then the phase's own fields. The dump is
  // compared as text, so order matters.
  struct Row {
    UpdatePhase phase;
    const char* json;
  } rows[] = {
      {UpdatePhase::idle(), R"({"currentVersion":"0.2.16","attention":0,"phase":"idle"})"},
      {UpdatePhase::checking(), R"({"currentVersion":"0.2.16","attention":0,"phase":"checking"})"},
      {UpdatePhase::up_to_date(), R"({"currentVersion":"0.2.16","attention":0,"phase":"upToDate"})"},
      {UpdatePhase::check_failed("m"), R"({"currentVersion":"0.2.16","attention":0,"phase":"checkFailed","message":"m"})"},
      {UpdatePhase::available("1.0.0", "n"),
       R"({"currentVersion":"0.2.16","attention":0,"phase":"available","version":"1.0.0","notes":"n"})"},
      {UpdatePhase::downloading("1.0.0", 5, std::nullopt),
       R"({"currentVersion":"0.2.16","attention":0,"phase":"downloading","version":"1.0.0","downloaded":5,"total":null})"},
      {UpdatePhase::downloading("1.0.0", 5, 9u),
       R"({"currentVersion":"0.2.16","attention":0,"phase":"downloading","version":"1.0.0","downloaded":5,"total":9})"},
      {UpdatePhase::installing("1.0.0"), R"({"currentVersion":"0.2.16","attention":0,"phase":"installing","version":"1.0.0"})"},
      {UpdatePhase::failed("1.0.0", "m"),
       R"({"currentVersion":"0.2.16","attention":0,"phase":"failed","version":"1.0.0","message":"m"})"},
  };
  for (const auto& r : rows) {
    replace_update_phase(state(), r.phase);
    EXPECT_EQ(serialize_update_status(build_update_status(*app_)), r.json);
  }
  // An equal phase changes nothing, not even the generation.
  auto g = state().status_generation.load();
  // An equal phase returns false and must not move the generation, so a no-op replacement cannot
  // cancel a pending clearing.
  EXPECT_FALSE(replace_update_phase(state(), UpdatePhase::failed("1.0.0", "m")).first);
  EXPECT_EQ(state().status_generation.load(), g);
}

}  // namespace
}  // namespace zelqo_desktop_lib::updater
