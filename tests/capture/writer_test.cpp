// Track writers end to end on the real codec: timing rules, segment files, manifest lines and
// the capture events they raise.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/resample.h"
#include "capture/track.h"
#include "codec/audio_helpers.h"
#include "platform/codec.h"
#include "support/pulse_daemon.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace zelqo_desktop_lib::capture {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<float> tone(std::size_t n, double rate, double freq, double phase0 = 0.0, float amp = 0.3f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = amp * static_cast<float>(std::sin(phase0 + 2 * M_PI * freq * double(i) / rate));
  return x;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_clock_reset(clock, kClockStart);
    auto m = SharedManifest::create(dir / "segments.jsonl");
    ASSERT_TRUE(m.ok()) << m.error();
    manifest = *m;
  }

  TrackWriterHandle spawn(const std::string& track, bool is_system = false) {
    auto h = spawn_track_writer(track, dir.path(), manifest, is_system, TrackWriterShared{&clock, &events});
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error());
    return std::move(h).value();
  }

  // Blocking send so that a test never loses a packet to a full channel.
  static void send(TrackWriterHandle& h, std::vector<float> samples, double t) {
    ASSERT_TRUE(h.sender.send(CaptureMessage{CaptureMessage::Samples{std::move(samples), t}}));
  }

  // Consecutive packets of `per` samples from time t0; gives the time after the last.
  static double stream(TrackWriterHandle& h, double rate, std::size_t total, std::size_t per, double t0,
                       float value = 0.25f) {
    std::size_t sent = 0;
    while (sent < total) {
      const std::size_t k = std::min(per, total - sent);
      send(h, std::vector<float>(k, value), t0 + double(sent) / rate);
      sent += k;
    }
    return t0 + double(total) / rate;
  }

  std::vector<json> manifest_lines() {
    std::vector<json> out;
    const std::string all = zelqo::test::read_file(dir / "segments.jsonl");
    for (std::size_t start = 0; start < all.size();) {
      const auto end = all.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "line without LF";
      if (end == std::string::npos) break;
      out.push_back(json::parse(all.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  std::vector<json> taken;  // every event drained so far
  std::vector<json> events_of(const std::string& type, const std::string& code = "") {
    for (auto& e : events.drain(1000)) taken.push_back(std::move(e));
    std::vector<json> out;
    for (auto& e : taken)
      if (e["type"] == type && (code.empty() || e["code"] == code)) out.push_back(e);
    return out;
  }

  // Waits (briefly, in real time) for an event the writer raises while the stream is still open.
  bool wait_for(const std::string& type, const std::string& code, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (events_of(type, code).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static constexpr double kClockStart = -10.0;  // recording time = capture time + 10 s
  zelqo::test::TempDir dir;
  RecordingClock clock;
  CaptureEventQueue events;
  std::shared_ptr<SharedManifest> manifest;
};

// ---- timing rules ----

struct GapCase {
  double gap;              // second packet's time minus the first packet's end
  std::vector<std::uint64_t> frames;  // per segment
  std::vector<std::int64_t> offsets_ms;
};

class GapRules : public WriterTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(GapRules, ContinueFillOrCut) {
  const auto& c = GetParam();
  auto h = spawn("mic");
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  // The first packet ends exactly at 0, so the second packet's time is the gap itself.
  send(h, std::vector<float>(24000, 0.25f), -0.5);
  send(h, std::vector<float>(24000, 0.25f), c.gap);
  ASSERT_TRUE(send_stream_end(h.sender));
  stop_track_writer(h);

  auto lines = manifest_lines();
  ASSERT_EQ(lines.size(), c.frames.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["index"], i + 1);
    EXPECT_EQ(lines[i]["frames"], c.frames[i]) << i;
    EXPECT_EQ(lines[i]["offset_ms"], c.offsets_ms[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writer, GapRules,
    ::testing::Values(GapCase{0.1, {48000}, {9500}},           // jitter: continuous
                      GapCase{-0.1, {48000}, {9500}},          // early packet within 0.1 s too
                      GapCase{5.0, {48000 + 240000}, {9500}},  // filled with zeros
                      GapCase{5.01, {24000, 24000}, {9500, 15010}},  // cut
                      GapCase{-0.11, {24000, 24000}, {9500, 9890}}),
    [](const auto& info) {
      std::string s = std::to_string(info.param.gap);
      for (auto& ch : s)
        if (ch == '.' || ch == '-') ch = '_';
      return "gap" + s;
    });

TEST(ResampleChoice, WithinHalfAHertzOf48kIsWrittenAsIs) {
  const std::pair<double, bool> cases[] = {
      {48000.0, false}, {48000.4, false}, {47999.5, false}, {48000.6, true}, {47999.4, true}, {44100.0, true}};
  for (auto [rate, want] : cases) EXPECT_EQ(resample::needs_resampling(rate), want) << rate;
}

TEST_F(WriterTest, NearlyFortyEightKilohertzStreams) {
  // Ten seconds of input: as is at 48000.4 Hz, resampled (6 frames fewer) at 48000.6 Hz.
  for (double rate : {48000.4, 48000.6}) {
    auto h = spawn(rate < 48000.5 ? "a" : "b");
    ASSERT_TRUE(send_format(h.sender, rate));
    stream(h, rate, 480000, 4800, 0.0);
    stop_track_writer(h);
  }
  auto lines = manifest_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["frames"], 480000);
  EXPECT_EQ(lines[1]["frames"], static_cast<std::uint64_t>(std::ceil(480000 / (48000.6 / 48000))));
}

// ---- segments ----

TEST_F(WriterTest, SplitsAtTheSegmentLimitAndFinishesAtOnce) {
  auto h = spawn("mic");
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  // 7000-sample packets: the 206th straddles the limit.
  double t = stream(h, 48000.0, 1'440'000, 7000, 0.0);
  // The 1,440,000th frame completes the first segment without waiting for the stream to end.
  ASSERT_TRUE(wait_for("segment", "closed", 1));
  EXPECT_FALSE(fs::exists(dir / "mic/000002.m4a"));
  stream(h, 48000.0, 3000, 7000, t);
  ASSERT_TRUE(send_stream_end(h.sender));
  stop_track_writer(h);

  auto lines = manifest_lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string raw = zelqo::test::read_file(dir / "segments.jsonl");
  EXPECT_EQ(raw.substr(0, raw.find('\n') + 1),
            "{\"track\":\"mic\",\"index\":1,\"file\":\"mic/000001.m4a\",\"offset_ms\":10000,"
            "\"duration_ms\":30000,\"sample_rate\":48000,\"frames\":1440000}\n");
  EXPECT_EQ(lines[1]["file"], "mic/000002.m4a");
  EXPECT_EQ(lines[1]["frames"], 3000);
  EXPECT_EQ(lines[1]["offset_ms"], 40000);
  EXPECT_EQ(lines[1]["duration_ms"], 63);  // 62.5 rounds up

  // Each closed segment raised one event carrying the manifest's values.
  auto closed = events_of("segment", "closed");
  ASSERT_EQ(closed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(closed[i]["track"], "mic");
    for (const char* key : {"index", "file", "offset_ms", "duration_ms"}) EXPECT_EQ(closed[i][key], lines[i][key]);
    EXPECT_FALSE(closed[i].contains("message"));
  }
}

// What a kill leaves of the open segment: all but its last second is in the file already, and
// the file says where it lies on the recording's timeline.
TEST_F(WriterTest, TheOpenSegmentDecodesAsAKillLeavesIt) {
  auto h = spawn("mic");
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  const auto sound = zelqo::test::audio::speech_like(6 * 48000);
  for (std::size_t i = 0; i < sound.size(); i += 480)
    send(h, std::vector<float>(sound.begin() + long(i), sound.begin() + long(i + 480)), double(i) / 48000.0);
  auto backend = platform::audio::make_audio_backend();
  const fs::path left = dir / "left.m4a";
  std::uint64_t decoded = 0;
  EXPECT_TRUE(zelqo::test::wait_until(
      [&] {
        zelqo::test::write_file(left, zelqo::test::read_file(dir / "mic/000001.m4a"));
        decoded = backend->count_frames(left).value_or(0);
        return decoded >= 4 * 48000;
      },
      std::chrono::seconds(60)))
      << decoded << " frames decode";
  auto offset = platform::audio::read_offset_ms(left);
  ASSERT_TRUE(offset.ok()) << offset.error();
  EXPECT_EQ(*offset, 10000);
  EXPECT_TRUE(events_of("segment").empty()) << "the segment is still open";
  stop_track_writer(h);
}

// A segment whose write fails on a full disk is closed at once and listed with what decodes:
// what fitted but the last second or so; the failure is told once.
TEST_F(WriterTest, ASegmentThatFailsOnAFullDiskIsListedWithWhatDecodes) {
  zelqo::test::SmallDisk disk(dir / "mic", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  constexpr std::size_t kLeft = 64 * 1024;  // about five seconds at 12,000 bytes a second
  ASSERT_TRUE(disk.fill(kLeft));
  auto h = spawn("mic");
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  const auto sound = zelqo::test::audio::speech_like(20 * 48000);
  for (std::size_t i = 0; i < sound.size(); i += 480)
    send(h, std::vector<float>(sound.begin() + long(i), sound.begin() + long(i + 480)), double(i) / 48000.0);
  ASSERT_TRUE(send_stream_end(h.sender));
  stop_track_writer(h);

  auto lines = manifest_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["file"], "mic/000001.m4a");
  EXPECT_EQ(lines[0]["offset_ms"], 10000);
  const auto frames = lines[0]["frames"].get<std::uint64_t>();
  EXPECT_GE(frames, (kLeft / 12000 - 2) * 48000);
  EXPECT_LE(frames, (kLeft / 12000 + 1) * 48000);
  auto backend = platform::audio::make_audio_backend();
  EXPECT_EQ(backend->count_frames(dir / "mic/000001.m4a").value_or(0), frames);
  auto failed = events_of("error", "write_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], std::string("mic/000001.m4a: write: ") + std::strerror(ENOSPC));
  EXPECT_EQ(events_of("segment", "closed").size(), 1u);
}

TEST_F(WriterTest, StreamWithoutFramesLeavesNothingAndTheIndexIsKept) {
  auto h = spawn("mic");
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  ASSERT_TRUE(send_stream_end(h.sender));
  ASSERT_TRUE(send_format(h.sender, 44100.0));
  ASSERT_TRUE(send_stream_end(h.sender));
  EXPECT_TRUE(fs::is_empty(dir / "mic"));
  // Samples between a stream's end and the next Format are discarded.
  send(h, std::vector<float>(4800, 0.5f), 1.0);
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  stream(h, 48000.0, 4800, 480, 2.0);
  stop_track_writer(h);
  auto lines = manifest_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["file"], "mic/000001.m4a");
  EXPECT_EQ(lines[0]["frames"], 4800);
  EXPECT_EQ(lines[0]["offset_ms"], 12000);
}

TEST_F(WriterTest, NewStreamsOpenNewSegmentsWithRisingIndices) {
  auto h = spawn("mic");
  for (int s = 0; s < 3; ++s) {
    ASSERT_TRUE(send_format(h.sender, s == 1 ? 44100.0 : 48000.0));
    const double rate = s == 1 ? 44100.0 : 48000.0;
    stream(h, rate, std::size_t(rate / 2), std::size_t(rate / 100), 20.0 * s);
    ASSERT_TRUE(send_stream_end(h.sender));
  }
  stop_track_writer(h);
  auto lines = manifest_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(lines[s]["index"], s + 1);
    EXPECT_EQ(lines[s]["offset_ms"], 10000 + 20000 * s);
    EXPECT_EQ(lines[s]["frames"], 24000);  // the resampled stream is flushed to its full length
  }
}

TEST_F(WriterTest, ClosedManifestReportsAndKeepsTheFile) {
  auto h = spawn("mic");
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  stream(h, 48000.0, 9600, 960, 0.0);
  close_manifest(*manifest);
  ASSERT_TRUE(send_stream_end(h.sender));
  stop_track_writer(h);
  EXPECT_TRUE(manifest_lines().empty());
  EXPECT_TRUE(fs::exists(dir / "mic/000001.m4a"));
  auto failed = events_of("error", "write_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "segments.jsonl: manifest closed");
  EXPECT_EQ(failed[0]["track"], "mic");
  EXPECT_TRUE(events_of("segment").empty());
}

TEST_F(WriterTest, SegmentThatCannotBeCreatedIsReportedOncePerRun) {
  fs::create_directories(dir / "mic/000001.m4a");  // a folder where the file should go
  auto h = spawn("mic");
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  stream(h, 48000.0, 48000, 4800, 0.0);
  ASSERT_TRUE(send_stream_end(h.sender));
  stop_track_writer(h);
  auto failed = events_of("error", "write_failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string msg = failed[0]["message"];
  EXPECT_EQ(msg.rfind("cannot create mic/000001.m4a: ", 0), 0u) << msg;
  EXPECT_GT(msg.size(), std::string("cannot create mic/000001.m4a: ").size());
  EXPECT_TRUE(manifest_lines().empty());
}

TEST_F(WriterTest, ATrackThatCannotWriteSaysSoEveryThirtySecondsUntilItWritesAgain) {
  auto h = spawn("mic");
  // A file where the track's folder should be: no segment can be created.
  fs::remove_all(dir / "mic");
  zelqo::test::write_file(dir / "mic", "");
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  // 65 s of capture time, sent at once: the track's own time decides when it speaks again. One
  // second a packet, since each packet tries the segment again, which is slow under sanitizers.
  double t = stream(h, 48000.0, 65 * 48000, 48000, 0.0);
  ASSERT_TRUE(wait_for("error", "write_failed", 3));
  auto failed = events_of("error", "write_failed");
  ASSERT_EQ(failed.size(), 3u);  // at 0, 30 and 60 s
  for (const auto& e : failed) EXPECT_EQ(e["message"].get<std::string>().rfind("cannot create mic/000001.m4a: ", 0), 0u);
  EXPECT_TRUE(events_of("hint", "write_resumed").empty());

  // Writable again: the track says so once, as soon as its audio reaches a file, while that
  // segment is still open.
  fs::remove(dir / "mic");
  fs::create_directories(dir / "mic");
  t = stream(h, 48000.0, 3 * 48000, 4800, t);
  ASSERT_TRUE(wait_for("hint", "write_resumed", 1));
  EXPECT_TRUE(events_of("segment").empty());
  ASSERT_TRUE(send_stream_end(h.sender));
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  stream(h, 48000.0, 48000, 4800, t + 1.0);
  stop_track_writer(h);
  ASSERT_EQ(manifest_lines().size(), 2u);
  auto resumed = events_of("hint", "write_resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["message"], "mic is being saved again");
  EXPECT_EQ(resumed[0]["track"], "mic");
  EXPECT_EQ(events_of("error", "write_failed").size(), 3u);
}

TEST_F(WriterTest, OverflowIsReportedOncePerStream) {
  auto h = spawn("system", true);
  // The writer clears the counter when it takes a stream's format, so drops are raised only once
  // it is inside the stream (its segment exists); raised earlier, the test would race the format.
  auto in_segment = [&](const char* name) {
    return zelqo::test::wait_until([&] { return fs::exists(dir / "system" / name); }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  double t = stream(h, 48000.0, 480, 480, 0.0);
  ASSERT_TRUE(in_segment("000001.m4a"));
  h.dropped->fetch_add(3);  // what a capture thread does when the channel is full
  t = stream(h, 48000.0, 4800, 480, t);
  h.dropped->fetch_add(1);
  t = stream(h, 48000.0, 4800, 480, t);
  ASSERT_TRUE(send_stream_end(h.sender));
  EXPECT_EQ(events_of("warning", "buffer_overflow").size(), 1u);
  // A new stream clears the counter and allows one more report.
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  t = stream(h, 48000.0, 480, 480, t);
  ASSERT_TRUE(in_segment("000002.m4a"));
  t = stream(h, 48000.0, 4800, 480, t);
  EXPECT_EQ(events_of("warning", "buffer_overflow").size(), 1u);
  h.dropped->fetch_add(1);
  stream(h, 48000.0, 4800, 480, t);
  stop_track_writer(h);
  auto warnings = events_of("warning", "buffer_overflow");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["message"], "system frames dropped (writer fell behind)");
  EXPECT_EQ(warnings[0]["track"], "system");
}

// ---- the system track's silence hint ----

struct SilenceCase {
  const char* name;
  bool is_system;
  std::vector<std::pair<char, double>> steps;  // 'z' zero packet of 1 s, 's' one with sound, 'n' NaN, 'h' heartbeat, 'f' new stream
  int hints;
};

class SilenceHint : public WriterTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceHint, AfterTenSilentSecondsOncePerRecording) {
  const auto& c = GetParam();
  auto h = spawn(c.is_system ? "system" : "mic", c.is_system);
  ASSERT_TRUE(send_format(h.sender, 48000.0));
  for (auto [kind, t] : c.steps) {
    switch (kind) {
      case 'z':
        send(h, std::vector<float>(48000, 0.0f), t);
        break;
      case 's': {
        std::vector<float> x(48000, 0.0f);
        x[100] = 1e-6f;
        send(h, std::move(x), t);
        break;
      }
      case 'n': {
        std::vector<float> x(48000, 0.0f);
        x[7] = std::nanf("");
        send(h, std::move(x), t);
        break;
      }
      case 'h':
        ASSERT_TRUE(h.sender.send(CaptureMessage{CaptureMessage::Heartbeat{t}}));
        break;
      case 'f':
        ASSERT_TRUE(send_stream_end(h.sender));
        ASSERT_TRUE(send_format(h.sender, 48000.0));
        break;
    }
  }
  stop_track_writer(h);
  auto hints = events_of("hint", "system_audio_silent");
  ASSERT_EQ(int(hints.size()), c.hints);
  if (!hints.empty()) {
    EXPECT_EQ(hints[0]["message"],
              "No audio from other apps for 10 s. Check that something is playing and the output device is "
              "not muted.");
    EXPECT_FALSE(hints[0].contains("track"));
  }
}

std::vector<std::pair<char, double>> zeros_from(double t0, int n, char kind = 'z') {
  std::vector<std::pair<char, double>> v;
  for (int i = 0; i < n; ++i) v.push_back({kind, t0 + i});
  return v;
}

std::vector<std::pair<char, double>> concat(std::initializer_list<std::vector<std::pair<char, double>>> parts) {
  std::vector<std::pair<char, double>> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Writer, SilenceHint,
    ::testing::Values(
        SilenceCase{"TenSeconds", true, zeros_from(0, 10), 1},
        SilenceCase{"NineSeconds", true, zeros_from(0, 9), 0},
        SilenceCase{"OneSampleRestarts", true, concat({zeros_from(0, 9), {{'s', 9}}, zeros_from(10, 9)}), 0},
        SilenceCase{"NanCountsAsSound", true, concat({zeros_from(0, 9), {{'n', 9}}, zeros_from(10, 9)}), 0},
        SilenceCase{"HeartbeatsFinishTheWait", true, {{'z', 0}, {'h', 5}, {'h', 9.9}, {'h', 10.0}}, 1},
        SilenceCase{"HeartbeatsAloneStartNothing", true, {{'h', 0}, {'h', 20}}, 0},
        SilenceCase{"OnceAcrossStreams", true, concat({zeros_from(0, 10), {{'f', 0}}, zeros_from(100, 12)}), 1},
        // Zeros that fill a gap neither end a silent run nor start one.
        SilenceCase{"GapZerosDoNotEndARun", true, concat({{{'z', 0}}, zeros_from(5, 5)}), 1},
        SilenceCase{"GapZerosDoNotStartARun", true, concat({{{'s', 0}}, zeros_from(5, 9)}), 0},
        SilenceCase{"MicNeverHints", false, zeros_from(0, 12), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- end to end ----

json ffprobe(const fs::path& file) {
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=format_name -of json '" +
                          file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) return nullptr;
  return json::parse(out, nullptr, false);
}

TEST_F(WriterTest, TwoTracksIntoSegmentsTheProbeAccepts) {
  auto mic = spawn("mic");
  auto sys = spawn("system", true);
  // Capture hands over mono: a 44.1 kHz stereo tone downmixed at 1/channels, 10 ms packets.
  ASSERT_TRUE(send_format(mic.sender, 44100.0));
  ASSERT_TRUE(send_format(sys.sender, 48000.0));
  const double t0 = 0.0;  // recording time 10 s
  const std::size_t packets = 300;  // 3 s
  for (std::size_t i = 0; i < packets; ++i) {
    auto left = tone(441, 44100.0, 440.0, 2 * M_PI * 440.0 * double(i * 441) / 44100.0);
    std::vector<float> stereo(882);
    for (std::size_t k = 0; k < 441; ++k) stereo[2 * k] = stereo[2 * k + 1] = left[k];
    std::vector<float> mono;
    platform::audio::downmix_to_mono(stereo, 2, 0.5f, mono);
    ASSERT_EQ(try_send_samples(mic.sender, mic.dropped, std::move(mono), t0 + double(i) * 0.01),
              TrySendResult::Sent);
    ASSERT_EQ(try_send_samples(sys.sender, sys.dropped,
                               tone(480, 48000.0, 1000.0, 2 * M_PI * 1000.0 * double(i * 480) / 48000.0),
                               t0 + 0.5 + double(i) * 0.01),
              TrySendResult::Sent);
  }
  ASSERT_TRUE(send_stream_end(mic.sender));
  ASSERT_TRUE(send_stream_end(sys.sender));
  stop_track_writer(mic);
  stop_track_writer(sys);
  close_manifest(*manifest);

  const std::string raw = zelqo::test::read_file(dir / "segments.jsonl");
  auto lines = manifest_lines();
  ASSERT_EQ(lines.size(), 2u) << raw;
  std::string rebuilt;
  for (auto& l : lines) {
    SegmentRecord r{l["track"], l["index"], l["file"], double(l["offset_ms"].get<std::int64_t>()) / 1000.0,
                    l["frames"]};
    rebuilt += segment_record_line(r);
    EXPECT_EQ(l["sample_rate"], 48000);
    EXPECT_EQ(l["frames"], 144000) << l["file"];  // 3 s at 48 kHz, from either rate
    EXPECT_EQ(l["duration_ms"], 3000);
    auto probe = ffprobe(dir / l["file"].get<std::string>());
    ASSERT_TRUE(probe.is_object()) << l["file"];
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(probe["streams"][0]["sample_rate"], "48000");
    EXPECT_EQ(probe["streams"][0]["channels"], 1);
    EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  }
  EXPECT_EQ(rebuilt, raw);  // keys in order, no spaces, LF endings
  std::map<std::string, json> by_track;
  for (auto& l : lines) by_track[l["track"]] = l;
  EXPECT_EQ(by_track["mic"]["file"], "mic/000001.m4a");
  EXPECT_EQ(by_track["mic"]["offset_ms"], 10000);
  EXPECT_EQ(by_track["system"]["file"], "system/000001.m4a");
  EXPECT_EQ(by_track["system"]["offset_ms"], 10500);
  EXPECT_TRUE(events_of("error").empty());
  EXPECT_TRUE(events_of("warning").empty());
  EXPECT_EQ(events_of("segment", "closed").size(), 2u);
}

TEST(WriterSpawn, FailsWhenTheTrackFolderCannotBeCreated) {
  zelqo::test::TempDir dir;
  zelqo::test::write_file(dir / "mic", "a file in the way");
  RecordingClock clock;
  CaptureEventQueue events;
  auto h = spawn_track_writer("mic", dir.path(), nullptr, false, {&clock, &events});
  EXPECT_FALSE(h.ok());
  EXPECT_FALSE(spawn_track_writer("mic", dir.path() / "fresh", nullptr, false, {}).ok()) << "no clock or events";
}

TEST(WriterSpawn, ThreadIsNamedAfterItsTrack) {
  zelqo::test::TempDir dir;
  RecordingClock clock;
  CaptureEventQueue events;
  auto h = spawn_track_writer("mic", dir.path(), nullptr, false, {&clock, &events});
  ASSERT_TRUE(h.ok());
  char name[32] = {};
  for (int i = 0; i < 200 && std::string(name).empty(); ++i) {
    pthread_getname_np(h->thread.native_handle(), name, sizeof name);
    if (std::string(name).rfind("zelqo-writer", 0) != 0) {
      name[0] = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Linux keeps 15 bytes of a thread name.
  EXPECT_EQ(std::string(name), std::string("zelqo-writer-mic").substr(0, 15));
  stop_track_writer(*h);
  EXPECT_FALSE(h->thread.joinable());
}

TEST(WriterSpawn, EndsWhenEverySenderIsGone) {
  zelqo::test::TempDir dir;
  auto m = SharedManifest::create(dir / "segments.jsonl");
  ASSERT_TRUE(m.ok());
  RecordingClock clock;
  recording_clock_reset(clock, 0.0);
  CaptureEventQueue q;
  auto h = spawn_track_writer("mic", dir.path(), *m, false, {&clock, &q});
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(send_format(h->sender, 48000.0));
  ASSERT_TRUE(h->sender.send(CaptureMessage{CaptureMessage::Samples{std::vector<float>(4800, 0.1f), 1.0}}));
  h->sender = CaptureSender{};
  h->thread.join();  // the open segment is still finished and listed
  EXPECT_NE(zelqo::test::read_file(dir / "segments.jsonl").find("\"frames\":4800}"), std::string::npos);
}

}  // namespace
}  // namespace zelqo_desktop_lib::capture
