// The whole program through zelqo-headless on a private sound server: a recording of tones on
// the microphone and the output, with a pause and a device change, stopped, finalised and
// stored; a recording whose process is killed keeps its closed segments; and recordings on a
// small disk that fills.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/codec.h"
#include "support/headless_client.h"
#include "support/pulse_segments.h"
#include "support/pulse_suite.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

using ojson = nlohmann::ordered_json;
using zelqo::test::HeadlessClient;
using zelqo::test::pactl;
using zelqo::test::manifest_lines;
using zelqo::test::segment_frequency;
using zelqo::test::TonePlayer;
namespace fs = std::filesystem;

namespace {

class HeadlessRecording : public zelqo::test::PulseSuite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    ASSERT_NO_FATAL_FAILURE(use_default_devices());
    launch();
  }
  void launch() {
    events_.clear();
    child_ = std::make_unique<HeadlessClient>(tmp_.path());
    ASSERT_TRUE(pump([](const ojson& j) { return j.contains("ready"); }, std::chrono::seconds(20)));
  }
  fs::path sessions() const { return tmp_ / "data" / "ai.hollarn.desktop" / "sessions"; }

  // Reads lines, keeping the events, until one matches or the time runs out.
  std::optional<ojson> pump(const std::function<bool(const ojson&)>& pred, std::chrono::milliseconds timeout) {
    return child_->wait_within(
        [&](const ojson& j) {
          if (j.contains("event")) events_.push_back(j);
          return pred(j);
        },
        timeout);
  }
  // Keeps reading for a while.
  void pass(std::chrono::milliseconds d) { pump([](const ojson&) { return false; }, d); }
  ojson call(const std::string& cmd, ojson args = ojson::object()) {
    const int id = ++next_id_;
    child_->send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", args}});
    auto a = pump([id](const ojson& j) { return j.contains("id") && j["id"] == id; }, std::chrono::seconds(20));
    return a.value_or(ojson({{"err", "no answer"}}));
  }
  bool has_event(const std::string& name, const std::string& code) const {
    for (auto& e : events_)
      if (e["event"] == name && e["payload"].is_object() && e["payload"].value("code", "") == code) return true;
    return false;
  }
  zelqo::test::TempDir tmp_;
  std::unique_ptr<HeadlessClient> child_;
  std::vector<ojson> events_;
  int next_id_ = 0;
};

TEST_F(HeadlessRecording, TonesPauseDeviceChangeStopAndReady) {
  TonePlayer mic1(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  TonePlayer mic2(daemon_->env("ZELQO_TEST_MIC2_FEED_SINK"), 2000.0, 0.5, 48000, 1);
  TonePlayer out(daemon_->env("ZELQO_TEST_OUTPUT_SINK"), 440.0, 0.3, 48000, 2);

  auto started = call("recorder_start", {{"options", ojson::object()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["sessionId"];
  const auto wall_start = std::chrono::steady_clock::now();

  // Both levels above -50 dBFS on the ticks.
  ASSERT_TRUE(pump(
      [](const ojson& j) {
        return j.value("event", "") == "recorder://tick" && j["payload"]["micDb"].get<double>() > -50 &&
               j["payload"]["systemDb"].get<double>() > -50;
      },
      std::chrono::seconds(10)));
  pass(std::chrono::milliseconds(1500));

  auto paused = call("recorder_pause");
  ASSERT_EQ(paused["ok"]["state"], "paused") << paused.dump();
  pass(std::chrono::milliseconds(1500));
  auto resumed = call("recorder_resume");
  ASSERT_EQ(resumed["ok"]["state"], "recording") << resumed.dump();
  pass(std::chrono::milliseconds(1500));

  ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_MIC2_SOURCE")));
  ASSERT_TRUE(pump(
      [](const ojson& j) {
        return j.value("event", "") == "recorder://event" && j["payload"].value("code", "") == "input_device_changed";
      },
      std::chrono::seconds(10)));
  pass(std::chrono::milliseconds(2000));

  auto stopped = call("recorder_stop");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["status"], "stopped");
  const double duration = stopped["ok"]["durationSeconds"];
  EXPECT_LT(duration, wall - 1.2) << "the pause is not recorded";
  EXPECT_GT(duration, 4.0);

  const fs::path folder = sessions() / id;
  auto lines = manifest_lines(folder);
  std::vector<std::string> mic_files, system_files;
  for (auto& l : lines) (l["track"] == "mic" ? mic_files : system_files).push_back(l["file"]);
  // Pause and device change each end a microphone segment.
  ASSERT_GE(mic_files.size(), 3u) << lines.size();
  ASSERT_FALSE(system_files.empty());
  EXPECT_NEAR(segment_frequency(folder, mic_files.front()), 1000.0, 15.0);
  EXPECT_NEAR(segment_frequency(folder, mic_files.back()), 2000.0, 30.0);
  EXPECT_NEAR(segment_frequency(folder, system_files.front()), 440.0, 8.0);

  // Finalised: chunk written and recorded in session.json.
  ASSERT_TRUE(zelqo::test::wait_until(
      [&] {
        auto j = nlohmann::json::parse(zelqo::test::read_file(folder / "session.json"), nullptr, false);
        return !j.is_discarded() && j["chunks"] == nlohmann::json::array({"chunk_000.m4a"});
      },
      std::chrono::seconds(60)));
  // Stored "ready" with its chunk; the upload worker (signed out here) may have moved it on
  // since, but never with a finalisation failure.
  auto record = nlohmann::json::parse(zelqo::test::read_file(folder / "session.json"));
  EXPECT_NE(record["status"], "stopped");
  const std::string last_error = record["lastError"].is_string() ? record["lastError"].get<std::string>() : "";
  EXPECT_NE(last_error, "Nothing was recorded.");
  EXPECT_EQ(last_error.find("could not be prepared"), std::string::npos) << last_error;
  EXPECT_TRUE(fs::exists(folder / "mixed" / "chunk_000.m4a"));
}

// A meeting's audio, notes and attachments, and the log that tells when it was recorded, are the
// owner's alone: every folder 0700 and every file 0600 after a recording and its finalisation,
// also where an older version made the folders open. The desktop entry stays readable.
TEST_F(HeadlessRecording, ARecordingAndTheLogAreTheOwnersAlone) {
  const fs::path data = tmp_ / "data" / "ai.hollarn.desktop";
  const fs::path logs = tmp_ / "state" / "ai.hollarn.desktop" / "logs";
  child_->close_stdin();
  ASSERT_EQ(child_->wait(std::chrono::seconds(20)), 0);
  child_.reset();
  const auto open_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  for (const auto& folder : {data, logs}) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    fs::permissions(folder, open_folder);
  }
  if (!fs::exists(logs / "Zelqo.log"))
    zelqo::test::write_file(logs / "Zelqo.log", "[2026-01-01][00:00:00][t][INFO] an older version's line\n");
  fs::permissions(logs / "Zelqo.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
  auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::mask);
  };
  launch();
  EXPECT_EQ(mode(data), 0700u) << "closed at start";
  EXPECT_EQ(mode(logs), 0700u) << "closed at start";

  TonePlayer mic(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  TonePlayer out(daemon_->env("ZELQO_TEST_OUTPUT_SINK"), 440.0, 0.3, 48000, 2);
  auto started = call("recorder_start", {{"options", ojson::object()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["sessionId"];
  auto drafted = call("recorder_set_draft", {{"draft", {{"sessionId", id}, {"userNotes", "the pay rise for Sam"}}}});
  ASSERT_TRUE(drafted.contains("ok")) << drafted.dump();
  // An attachment, picked in the open dialog.
  zelqo::test::write_file(tmp_ / "picked" / "offer.pdf", "%PDF-1.4 the offer");
  const int attach = ++next_id_;
  child_->send({{"id", attach}, {"window", "main"}, {"cmd", "recorder_add_attachments"}, {"args", {{"sessionId", id}}}});
  auto dialog = pump([](const ojson& j) { return j.contains("dialog"); }, std::chrono::seconds(20));
  ASSERT_TRUE(dialog) << "no dialog";
  child_->send({{"dialog_answer", (*dialog)["id"]}, {"paths", {(tmp_ / "picked" / "offer.pdf").string()}}});
  auto attached = pump([attach](const ojson& j) { return !j.contains("dialog") && j.value("id", -1) == attach; },
                       std::chrono::seconds(20));
  ASSERT_TRUE(attached && attached->contains("ok")) << (attached ? attached->dump() : "no answer");
  pass(std::chrono::milliseconds(2000));
  auto stopped = call("recorder_stop");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const fs::path folder = sessions() / id;
  ASSERT_TRUE(zelqo::test::wait_until(
      [&] {
        auto j = nlohmann::json::parse(zelqo::test::read_file(folder / "session.json"), nullptr, false);
        return !j.is_discarded() && j["chunks"] == nlohmann::json::array({"chunk_000.m4a"});
      },
      std::chrono::seconds(60)));
  child_->close_stdin();
  ASSERT_EQ(child_->wait(std::chrono::seconds(20)), 0);

  std::vector<std::string> files;
  for (const auto& top : {data, logs}) {
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      const auto rel = fs::relative(it->path(), top.parent_path()).string();
      if (it->is_directory()) {
        EXPECT_EQ(mode(it->path()), 0700u) << rel;
      } else {
        EXPECT_EQ(mode(it->path()), 0600u) << rel;
        files.push_back(rel);
      }
    }
  }
  auto has = [&](const std::string& prefix) {
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.starts_with(prefix); });
  };
  const std::string session = "ai.hollarn.desktop/sessions/" + id + "/";
  for (const std::string& f : {session + "session.json", session + "segments.jsonl", session + "mic/",
                               session + "system/", session + "mixed/chunk_000.m4a", session + "attachments/",
                               std::string("logs/Zelqo.log")})
    EXPECT_TRUE(has(f)) << f << " was not written";
  EXPECT_EQ(mode(tmp_ / "data" / "applications" / "ai.hollarn.desktop.desktop"), 0644u);
}

TEST_F(HeadlessRecording, AKilledRecordingKeepsItsClosedSegments) {
  TonePlayer mic1(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  TonePlayer mic2(daemon_->env("ZELQO_TEST_MIC2_FEED_SINK"), 2000.0, 0.5, 48000, 1);
  auto started = call("recorder_start", {{"options", {{"captureSystem", false}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["sessionId"];
  pass(std::chrono::milliseconds(1500));
  // A device change closes the first segment.
  ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_MIC2_SOURCE")));
  const fs::path folder = sessions() / id;
  ASSERT_TRUE(zelqo::test::wait_until([&] { return !manifest_lines(folder).empty(); }, std::chrono::seconds(10)));
  pass(std::chrono::milliseconds(1000));
  const std::string manifest_before = zelqo::test::read_file(folder / "segments.jsonl");

  child_->kill(SIGKILL);
  child_->wait(std::chrono::seconds(10));

  auto lines = manifest_lines(folder);
  ASSERT_FALSE(lines.empty());
  auto codec = zelqo_desktop_lib::platform::audio::make_audio_backend();
  codec->startup();
  for (auto& l : lines) {
    auto frames = codec->count_frames(folder / l["file"].get<std::string>());
    ASSERT_TRUE(frames.ok()) << l.dump();
    EXPECT_GE(frames.value() + 16384, l["frames"].get<std::uint64_t>()) << l.dump();
  }
  codec->shutdown();
  EXPECT_NEAR(segment_frequency(folder, lines[0]["file"]), 1000.0, 15.0);

  // The next start finds the recording and leaves its manifest and closed segments as they were.
  ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_MIC_SOURCE")));
  launch();
  auto listed = call("recorder_sessions");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  bool found = false;
  for (auto& s : listed["ok"]) found = found || s["id"] == id;
  EXPECT_TRUE(found);
  EXPECT_EQ(zelqo::test::read_file(folder / "segments.jsonl").substr(0, manifest_before.size()), manifest_before);
  for (auto& l : lines) EXPECT_TRUE(fs::exists(folder / l["file"].get<std::string>()));
}

// The seconds of a tone of `freq` Hz in a file: 100 ms blocks whose component at that frequency
// (Goertzel) is above -40 dBFS.
double tone_seconds(const fs::path& file, double freq) {
  auto reader = zelqo_desktop_lib::platform::audio::open_segment_reader(file.parent_path(), file.filename().string(), 48000);
  if (!reader.ok()) return -1;
  std::vector<float> block(4800);
  const double w = 2.0 * M_PI * freq / 48000.0;
  int blocks = 0;
  while ((*reader)->read(block) == block.size()) {
    double s1 = 0, s2 = 0;
    for (float x : block) {
      const double s0 = x + 2.0 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double amplitude = 2.0 * std::sqrt(s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) / double(block.size());
    blocks += amplitude > 0.01;
  }
  return blocks / 10.0;
}

// A kill (or a power loss) loses at most the last second or so of each track: the open
// segments, which no line of the manifest names, are listed by the next finalisation at the
// offsets their files carry, and mixed.
TEST_F(HeadlessRecording, AKilledRecordingKeepsAllButItsLastSecondOrSo) {
  TonePlayer mic(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  TonePlayer out(daemon_->env("ZELQO_TEST_OUTPUT_SINK"), 440.0, 0.3, 48000, 2);
  auto started = call("recorder_start", {{"options", ojson::object()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["sessionId"];
  const fs::path folder = sessions() / id;
  double recorded = 0;
  ASSERT_TRUE(pump(
      [&](const ojson& j) {
        if (j.value("event", "") != "recorder://tick" || j["payload"]["micDb"].get<double>() < -50 ||
            j["payload"]["systemDb"].get<double>() < -50)
          return false;
        recorded = j["payload"]["elapsedSeconds"].get<double>();
        return recorded >= 10.0;
      },
      std::chrono::seconds(40)));
  child_->kill(SIGKILL);
  child_->wait(std::chrono::seconds(10));
  ASSERT_TRUE(manifest_lines(folder).empty()) << "no segment had closed";

  launch();
  auto resolved = call("recorder_resolve", {{"sessionId", id}, {"action", "upload"}});
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  ASSERT_TRUE(zelqo::test::wait_until(
      [&] {
        auto j = nlohmann::json::parse(zelqo::test::read_file(folder / "session.json"), nullptr, false);
        return !j.is_discarded() && (!j["chunks"].empty() || j["status"] == "failed");
      },
      std::chrono::seconds(60)));
  const auto record = nlohmann::json::parse(zelqo::test::read_file(folder / "session.json"));
  ASSERT_EQ(record["chunks"], nlohmann::json::array({"chunk_000.m4a"})) << record.dump();
  const double mic_kept = tone_seconds(folder / "mixed" / "chunk_000.m4a", 1000.0);
  const double system_kept = tone_seconds(folder / "mixed" / "chunk_000.m4a", 440.0);
  std::printf("recorded %.1f s before the kill; kept %.1f s of the microphone, %.1f s of the output\n", recorded,
              mic_kept, system_kept);
  for (double kept : {mic_kept, system_kept}) {
    EXPECT_GE(kept, recorded - 2.0);
    EXPECT_LE(kept, recorded + 1.0);
  }
}

// The sessions folder on a tmpfs of 2 MiB (mounting needs root, as in CI).
class SmallDisk : public HeadlessRecording {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<zelqo::test::SmallDisk>(sessions());
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << sessions() << ": " << disk_->error();
    HeadlessRecording::SetUp();
  }
  void TearDown() override {
    if (child_) {
      child_->kill(SIGKILL);
      child_->wait(std::chrono::seconds(10));
      child_.reset();
    }
    disk_.reset();
  }
  // Fills the disk but for `left` bytes.
  void fill(std::size_t left) { ASSERT_TRUE(disk_->fill(left)); }
  void free_space() { disk_->free_space(); }
  ojson stored(const std::string& id) const {
    return ojson::parse(zelqo::test::read_file(sessions() / id / "session.json"), nullptr, false);
  }
  // Reads lines until the stored record of `id` passes `pred`, or the time runs out.
  bool until_stored(const std::string& id, const std::function<bool(const ojson&)>& pred,
                    std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const ojson s = stored(id);
      if (s.is_object() && pred(s)) return true;
      pass(std::chrono::milliseconds(200));
    }
    return false;
  }
  // The record of `id` as recorder_sessions lists it (null when it is not listed).
  ojson listed(const std::string& id) {
    auto all = call("recorder_sessions");
    for (auto& s : all.value("ok", ojson::array()))
      if (s["id"] == id) return s;
    return nullptr;
  }
  void edit_stored(const fs::path& folder, const std::function<void(ojson&)>& change) {
    ojson s = ojson::parse(zelqo::test::read_file(folder / "session.json"));
    change(s);
    zelqo::test::write_file(folder / "session.json", s.dump(2));
  }
  std::string log_text() const { return zelqo::test::read_file(tmp_ / "state" / "ai.hollarn.desktop" / "logs" / "Zelqo.log"); }
  // Reads lines until both tracks have raised this code, or the time runs out.
  bool both_tracks_say(const std::string& code, std::chrono::milliseconds limit) {
    std::set<std::string> tracks;
    return pump(
               [&](const ojson& j) {
                 if (j.value("event", "") == "recorder://event" && j["payload"].value("code", "") == code)
                   tracks.insert(j["payload"].value("track", ""));
                 return tracks.size() == 2;
               },
               limit)
        .has_value();
  }
  std::unique_ptr<zelqo::test::SmallDisk> disk_;
};

TEST_F(SmallDisk, TheTracksSayWhenTheyCannotWriteAndWhenTheyCanAgain) {
  TonePlayer mic(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  TonePlayer out(daemon_->env("ZELQO_TEST_OUTPUT_SINK"), 440.0, 0.3, 48000, 2);
  ASSERT_NO_FATAL_FAILURE(fill(4096));  // the new record takes the last page
  auto started = call("recorder_start", {{"options", ojson::object()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_TRUE(both_tracks_say("write_failed", std::chrono::seconds(10)));
  free_space();
  // Each track says it writes again as soon as its audio reaches a file, while it records.
  EXPECT_TRUE(both_tracks_say("write_resumed", std::chrono::seconds(15)));
  auto stopped = call("recorder_stop");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_FALSE(manifest_lines(sessions() / started["ok"]["sessionId"].get<std::string>()).empty());
}

TEST_F(SmallDisk, AStopThatCannotSaveEndsTheRecordingAndAStartThatCannotSaysWhy) {
  TonePlayer mic(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  ASSERT_NO_FATAL_FAILURE(fill(4096));  // the new record takes the last page
  auto started = call("recorder_start", {{"options", {{"captureSystem", false}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["sessionId"];
  ASSERT_TRUE(pump(
      [](const ojson& j) {
        return j.value("event", "") == "recorder://event" && j["payload"].value("code", "") == "write_failed";
      },
      std::chrono::seconds(10)));
  ASSERT_NO_FATAL_FAILURE(fill(0));  // whatever a failed segment gave back

  events_.clear();
  auto stopped = call("recorder_stop");
  ASSERT_TRUE(stopped.contains("err")) << stopped.dump();
  EXPECT_EQ(stopped["err"]["code"], "storage");
  // The capture has ended all the same: the pages are told and the dock goes.
  bool idle = false;
  for (auto& e : events_) idle = idle || (e["event"] == "recorder://state" && e["payload"]["state"] == "idle");
  EXPECT_TRUE(idle);
  EXPECT_TRUE(pump([](const ojson& j) { return j.value("window", "") == "dock" && j.value("op", "") == "hide"; },
                   std::chrono::seconds(10)));
  auto status = call("recorder_status");
  EXPECT_EQ(status["ok"]["state"], "idle") << status.dump();
  const std::string no_space = std::strerror(ENOSPC);
  EXPECT_NE(log_text().find("recording " + id + " stopped, but its record could not be saved: " + no_space),
            std::string::npos);

  // A start on the full disk is refused, and the log says where and why.
  auto refused = call("recorder_start", {{"options", ojson::object()}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_EQ(refused["err"]["code"], "storage");
  const std::string log = log_text();
  const auto at = log.find("could not start a recording: " + sessions().string() + "/");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(no_space, at), std::string::npos) << log;

  // Nothing records: the listing says it stopped, and the stop is stored as soon as the disk
  // takes it, with the time recorded, so that it is finalised.
  const ojson shown = listed(id);
  ASSERT_TRUE(shown.is_object()) << "not listed";
  EXPECT_EQ(shown["status"], "stopped") << shown.dump();
  EXPECT_GT(shown["durationSeconds"].get<double>(), 0.0) << shown.dump();
  EXPECT_EQ(stored(id)["status"], "recording");
  free_space();
  EXPECT_TRUE(until_stored(id, [](const ojson& s) { return s["status"] != "recording"; }, std::chrono::seconds(20)))
      << stored(id).dump();
  EXPECT_GT(stored(id)["durationSeconds"].get<double>(), 0.0);
  EXPECT_NE(listed(id).value("status", ""), "recording");
}

// A recording whose chunk does not fit waits "stopped": each start and each upload round tries
// it again, and once there is room it is mixed. A second recording, waiting for a sign-in, keeps
// the upload worker going round.
TEST_F(SmallDisk, AFinalisationThatFoundTheDiskFullRunsAgainAtTheNextStartAndOnAnUploadRound) {
  TonePlayer mic(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  auto started = call("recorder_start", {{"options", {{"captureSystem", false}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["sessionId"];
  ASSERT_TRUE(pump(
      [](const ojson& j) {
        return j.value("event", "") == "recorder://tick" && j["payload"]["elapsedSeconds"].get<double>() >= 4.0;
      },
      std::chrono::seconds(20)));
  auto stopped = call("recorder_stop");
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  ASSERT_TRUE(until_stored(id, [](const ojson& s) { return !s["chunks"].empty(); }, std::chrono::seconds(60)))
      << stored(id).dump();
  child_->kill(SIGKILL);
  child_->wait(std::chrono::seconds(10));

  // The recording as a kill during its finalisation leaves it, and a copy ready for upload.
  const fs::path folder = sessions() / id;
  const auto chunk_bytes = fs::file_size(folder / "mixed" / "chunk_000.m4a");
  ASSERT_GT(chunk_bytes, 32768u);
  const std::string other = "7c0b2f4e-1d3a-4b5c-8d6e-9f0a1b2c3d4e";
  fs::copy(folder, sessions() / other, fs::copy_options::recursive);
  edit_stored(sessions() / other, [&](ojson& s) {
    s["id"] = other;
    s["status"] = "ready";
  });
  fs::remove_all(folder / "mixed");
  edit_stored(folder, [](ojson& s) {
    s["status"] = "stopped";
    s["chunks"] = ojson::array();
    s["lastError"] = nullptr;
  });
  ASSERT_NO_FATAL_FAILURE(fill(std::max<std::size_t>(chunk_bytes / 2, 16384)));

  const auto waits_for_space = [&](const ojson& j) {
    return j.value("event", "") == "upload://failed" && j["payload"]["sessionId"] == id;
  };
  for (int start = 0; start < 2; ++start) {
    ASSERT_NO_FATAL_FAILURE(launch());
    auto failed = pump(waits_for_space, std::chrono::seconds(60));
    ASSERT_TRUE(failed) << "start " << start;
    EXPECT_EQ((*failed)["payload"]["retrying"], true) << failed->dump();
    const std::string message = (*failed)["payload"]["message"];
    EXPECT_NE(message.find("disk is full"), std::string::npos) << message;
    const ojson s = stored(id);
    EXPECT_EQ(s["status"], "stopped") << s.dump();
    EXPECT_EQ(s["lastError"], message);
    EXPECT_TRUE(s["chunks"].empty());
    for (const auto& e : fs::directory_iterator(folder / "mixed")) ADD_FAILURE() << "left behind: " << e.path();
    if (start == 0) {
      child_->kill(SIGKILL);
      child_->wait(std::chrono::seconds(10));
    }
  }

  // Space comes back while the program runs: an upload round finalises it.
  free_space();
  EXPECT_TRUE(until_stored(id, [](const ojson& s) { return !s["chunks"].empty(); }, std::chrono::seconds(120)))
      << stored(id).dump();
  EXPECT_TRUE(fs::exists(folder / "mixed" / "chunk_000.m4a"));
  EXPECT_NE(stored(id)["status"], "failed");
}

}  // namespace
