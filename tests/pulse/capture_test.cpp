// The capture threads against a real sound server: tones in, packets out, device changes
// followed, failures retried and given up.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/clock.h"
#include "capture/meter.h"
#include "capture/manifest.h"
#include "capture/source_thread.h"
#include "capture/track.h"
#include "platform/audio.h"
#include "support/pulse_suite.h"
#include "support/temp_dir.h"

namespace capture = zelqo_desktop_lib::capture;
namespace audio = zelqo_desktop_lib::platform::audio;
using namespace std::chrono_literals;
using zelqo::test::pactl;
using zelqo::test::PulseDaemon;
using zelqo::test::TonePlayer;
using zelqo::test::wait_until;

namespace {

// Reads a writer's channel the way a track writer would, and keeps what it saw.
class Collector {
 public:
  // One Format-to-StreamEnd bracket as the collector saw it. rate comes from Format, samples is
  // every Samples payload joined in arrival order, and packets keeps each payload's capture time
  // and length so tests can check that capture times run continuously.
  struct Stream {
    double rate = 0.0;
    std::vector<float> samples;
    std::vector<std::pair<double, std::size_t>> packets;  // capture time, length
    bool ended = false;
  };

  // Keeps the sending end for targets() and moves the receiving end into a reader thread. That
  // thread runs run() until recv yields no message.
  Collector() {
    auto [tx, rx] = capture::BoundedChannel<capture::CaptureMessage>::make(capture::CAPTURE_CHANNEL_CAPACITY);
    sender = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { run(rx); });
  }
  // run() leaves its loop only when recv yields nothing, so the collector releases its own sending
  // end before waiting on the reader thread.
  ~Collector() {
    sender = capture::CaptureSender();
    thread_.join();
  }

  // The targets share this collector's sender and drop counter. The meter and event queue are
  // stored by address, so both must outlive the capture thread that receives them.
  capture::CaptureTargets targets(capture::LevelMeter& meter, capture::CaptureEventQueue& events) {
    capture::CaptureTargets t;
    t.sender = sender;
    t.dropped = dropped;
    t.meter = &meter;
    t.events = &events;
    return t;
  }

  // Every accessor copies or reads under m_, because the reader thread appends at the same time;
  // wait_until predicates poll these from the test thread.
  std::vector<Stream> streams() {
    std::lock_guard l(m_);
    return streams_;
  }
  std::size_t stream_count() {
    std::lock_guard l(m_);
    return streams_.size();
  }
  std::size_t heartbeats() {
    std::lock_guard l(m_);
    return heartbeats_.size();
  }
  std::vector<double> heartbeat_times() {
    std::lock_guard l(m_);
    return heartbeats_;
  }
  // Seconds of samples in the last stream.
  double last_stream_seconds() {
    // Returns 0 before any Format or for a non-positive rate, so there is no division by zero.
    // Example: 110250 samples at 44100 Hz give 2.5 s.
    std::lock_guard l(m_);
    if (streams_.empty() || streams_.back().rate <= 0) return 0;
    return streams_.back().samples.size() / streams_.back().rate;
  }
  bool protocol_error() {
    std::lock_guard l(m_);
    return protocol_error_;
  }

  capture::CaptureSender sender;
  capture::DroppedCounter dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  // Checks message order as well as recording it. A Format while the previous stream is still
  // open, Samples with no open stream, or a StreamEnd with no open stream each set
  // protocol_error_. Heartbeats are kept whatever the stream state.
  void run(capture::CaptureReceiver& rx) {
    while (auto msg = rx.recv()) {
      std::lock_guard l(m_);
      if (auto* f = std::get_if<capture::CaptureMessage::Format>(&msg->value)) {
        if (!streams_.empty() && !streams_.back().ended) protocol_error_ = true;
        streams_.push_back(Stream{f->rate, {}, {}, false});
      } else if (auto* s = std::get_if<capture::CaptureMessage::Samples>(&msg->value)) {
        if (streams_.empty() || streams_.back().ended) {
          protocol_error_ = true;
          // Samples outside an open stream are dropped, not joined to an ended stream. The lock is
          // released at the end of each iteration either way.
          continue;
        }
        streams_.back().packets.emplace_back(s->time, s->samples.size());
        streams_.back().samples.insert(streams_.back().samples.end(), s->samples.begin(), s->samples.end());
      } else if (auto* h = std::get_if<capture::CaptureMessage::Heartbeat>(&msg->value)) {
        heartbeats_.push_back(h->time);
      } else if (auto* e = std::get_if<capture::CaptureMessage::StreamEnd>(&msg->value)) {
        if (streams_.empty() || streams_.back().ended) protocol_error_ = true;
        if (!streams_.empty()) streams_.back().ended = true;
        // The ack is set only after ended is marked. Once the sender's wait on it returns,
        // streams() already shows the stream as ended, which StopEndsTheStreamAndJoins relies on.
        e->ack.set_value();
      } else if (auto* sd = std::get_if<capture::CaptureMessage::Shutdown>(&msg->value)) {
        sd->ack.set_value();
      }
    }
  }

  // Guards streams_, heartbeats_ and protocol_error_ against the reader thread.
  std::mutex m_;
  std::vector<Stream> streams_;
  std::vector<double> heartbeats_;
  bool protocol_error_ = false;
  std::thread thread_;
};

// Frequency and RMS of a tone in the later part of a signal. The player feeding the test
// server may drop out for a moment on a busy machine, so both are medians: of the periods
// between upward zero crossings (placed between samples), and of 10 ms windows' RMS.
struct ToneStats {
  double frequency = 0;
  double rms = 0;
};
ToneStats analyse(const std::vector<float>& x, double rate, double skip_seconds) {
  ToneStats st;
  // skip_seconds is clamped to 0 or more and begin to at most x.size(), so the next subtraction
  // cannot wrap.
  std::size_t begin = std::min(x.size(), static_cast<std::size_t>(std::max(0.0, skip_seconds) * rate));
  if (x.size() - begin < 2) return st;
  std::vector<double> periods;
  double last = -1;
  for (std::size_t i = begin + 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Places the crossing by linear interpolation. Example: x[i-1] = -0.2 and x[i] = 0.6 give
      // (i-1) + 0.2/0.8, a quarter of a sample after i-1.
      double at = (i - 1) + (-x[i - 1]) / static_cast<double>(x[i] - x[i - 1]);
      // last starts at -1 and means no crossing yet. Crossing positions are at least begin, so
      // they are never negative, and a period needs two crossings.
      if (last >= 0) periods.push_back(at - last);
      last = at;
    }
  }
  std::vector<double> windows;
  // A window is 10 ms of samples: 441 at 44100 Hz, 480 at 48000 Hz.
  const auto w = static_cast<std::size_t>(rate / 100);
  for (std::size_t i = begin; i + w <= x.size(); i += w) {
    double sum = 0;
    for (std::size_t k = i; k < i + w; ++k) sum += static_cast<double>(x[k]) * x[k];
    windows.push_back(std::sqrt(sum / w));
  }
  auto median = [](std::vector<double>& v) {
    // nth_element reorders the vector in place. For an even count it picks the upper of the two
    // middle values; callers call it only on non-empty vectors.
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  // Example: a median period of 44.1 samples at 44100 Hz reads as 1000 Hz. With fewer than two
  // crossings frequency stays 0.
  if (!periods.empty()) st.frequency = rate / median(periods);
  if (!windows.empty()) st.rms = median(windows);
  return st;
}

// Drains the whole queue, so a later call sees only events raised since this one. keep, when
// given, receives the full events so tests can check type and message as well.
std::vector<std::string> event_codes(capture::CaptureEventQueue& q, std::vector<capture::CaptureEvent>* keep) {
  std::vector<std::string> codes;
  while (auto e = q.pop()) {
    codes.push_back((*e)["code"].get<std::string>());
    if (keep) keep->push_back(*e);
  }
  return codes;
}

// A clock whose waits pass at once (with a short real pause so threads still interleave).
class FastClock : public zelqo::Clock {
 public:
  // Steady time moves forward by every requested sleep. Back-off waits therefore end at once in
  // the capture thread's clock terms, while slept_ keeps their total for the test.
  double steady_seconds() override {
    std::lock_guard l(m_);
    return capture::perf_counter_seconds() + offset_;
  }
  std::int64_t unix_millis() override { return zelqo::system_clock().unix_millis(); }
  void sleep_for(std::chrono::duration<double> d) override {
    {
      std::lock_guard l(m_);
      offset_ += d.count();
      slept_ += d.count();
    }
    // The 200 µs real pause lets other threads run between the thread's zero-length waits.
    std::this_thread::sleep_for(200us);
  }
  double slept() {
    std::lock_guard l(m_);
    return slept_;
  }

 private:
  std::mutex m_;
  double offset_ = 0, slept_ = 0;
};

class PulseCapture : public zelqo::test::PulseSuite<> {
 protected:
  // Whether the daemon's process still runs; a daemon that never started has no pid (and the
  // message must not throw while the failure is being reported).
  static bool alive(const std::string& pid) {
    // The pid must be non-empty and all digits before atoi. kill with signal 0 sends nothing and
    // only reports whether the process can be signalled.
    return !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
           ::kill(std::atoi(pid.c_str()), 0) == 0;
  }
  void SetUp() override {
    // Each later pactl call needs the daemon, so the test stops here if it is not up.
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    // Every test starts from the script's defaults.
    std::string out;
    // If resetting the default source fails, the message names the server and whether the daemon
    // process still runs.
    ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_MIC_SOURCE"), &out))
        << out << " server " << daemon_->env("PULSE_SERVER") << " alive "
        << alive(daemon_->env("ZELQO_TEST_PULSE_PID"));
    ASSERT_TRUE(pactl("set-default-sink " + daemon_->env("ZELQO_TEST_OUTPUT_SINK")));
  }
  void TearDown() override {
    // Unloads every module load() recorded, ignoring pactl failures.
    for (const auto& m : modules_) pactl("unload-module " + m);
  }
  // Loads a module for this test only; gives its index.
  std::string load(const std::string& args) {
    std::string out;
    // A failed load is still recorded, with whatever output pactl gave.
    EXPECT_TRUE(pactl("load-module " + args, &out)) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // pactl's output is stripped of trailing newlines and spaces before it is stored, so it can be
    // passed straight to unload-module.
    modules_.push_back(out);
    return out;
  }

  // A module argument holding a property list, quoted for the server and then for the shell.
  static std::string props(const std::string& key, const std::string& list) {
    // Example: key sink_properties and list device.description="Zelqo Speakers" give
    // sink_properties='device.description="Zelqo Speakers"'. The single quotes keep the list as
    // one value for the server. The whole string is then wrapped in double quotes with ", \, $ and
    // ` backslash-escaped, so the shell passes it through unchanged.
    std::string v = key + "='" + list + "'";
    std::string out = "\"";
    for (char ch : v) {
      if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') out += '\\';
      out += ch;
    }
    return out + "\"";
  }

  // Module indices to unload in TearDown. A test that unloads one of its modules itself clears
  // this list.
  std::vector<std::string> modules_;
};

}  // namespace

TEST_F(PulseCapture, MicrophoneToneArrivesAtTheDeviceRate) {
  // The test's checks rest on this tone: 1000 Hz, amplitude 0.5, a 44100 Hz stream, played into
  // the sink that feeds the default microphone.
  TonePlayer tone(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  ASSERT_TRUE(tone.ok());
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, c.targets(meter, events));
  ASSERT_TRUE(h.ok()) << audio::capture_error_text(h.error());
  // Taken after spawning. The first packet's capture time may be up to 1 s earlier than this, but
  // no more.
  const double started = capture::perf_counter_seconds();
  // 2.5 s of collected samples is 110250 samples at 44100 Hz.
  ASSERT_TRUE(wait_until([&] { return c.last_stream_seconds() >= 2.5; }, 15s));
  // The level is read before stop, while packets are still arriving.
  const double level_db = capture::meter_level_dbfs(meter);
  h->stop();

  auto streams = c.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].ended) << "stopping ends the stream";
  EXPECT_FALSE(c.protocol_error());
  EXPECT_EQ(streams[0].rate, 44100.0) << "the device's own rate, not resampled";
  // The tone may start a moment after the stream; measure the last part.
  auto st = analyse(streams[0].samples, 44100.0, streams[0].samples.size() / 44100.0 - 1.5);
  EXPECT_NEAR(st.frequency, 1000.0, 10.0);
  // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354.
  EXPECT_NEAR(st.rms, 0.5 / std::sqrt(2.0), 0.04);
  // The meter holds the loudest recent packet; a short packet on a crest reads up to the peak.
  EXPECT_GE(level_db, 20 * std::log10(0.5 / std::sqrt(2.0)) - 1.0);
  EXPECT_LE(level_db, 20 * std::log10(0.5) + 0.1);

  // Capture times: on the performance-counter clock, in order, each packet following the last.
  const auto& p = streams[0].packets;
  ASSERT_GT(p.size(), 20u);
  EXPECT_GT(p.front().first, started - 1.0);
  EXPECT_LT(p.back().first, capture::perf_counter_seconds());
  int jumps = 0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    // A packet should start where the previous one ended: its capture time plus its length divided
    // by 44100. A gap of more than 50 ms counts as a jump, and one jump is tolerated.
    double expected = p[i - 1].first + p[i - 1].second / 44100.0;
    if (std::abs(p[i].first - expected) > 0.05) ++jumps;
  }
  EXPECT_LE(jumps, 1) << "capture times follow the audio";
  EXPECT_EQ(c.heartbeats(), 0u) << "the microphone never sends heartbeats";
  // An undisturbed recording raises no events at all.
  EXPECT_EQ(event_codes(events, nullptr), std::vector<std::string>{});
}

TEST_F(PulseCapture, SystemCaptureHearsTheDefaultOutput) {
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  // System capture is spawned before any tone plays, so the stream starts silent.
  auto h = capture::spawn_capture_thread(audio::CaptureSource::System, c.targets(meter, events));
  ASSERT_TRUE(h.ok()) << audio::capture_error_text(h.error());
  TonePlayer tone(daemon_->env("ZELQO_TEST_OUTPUT_SINK"), 440.0, 0.3, 48000, 2);
  ASSERT_TRUE(tone.ok());
  // Waits until the last second's RMS exceeds 0.15. The tone's RMS is 0.3/√2, about 0.212, so
  // passing 0.15 shows the tone has begun.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = c.streams();
        return !s.empty() && analyse(s.back().samples, 48000, s.back().samples.size() / 48000.0 - 1.0).rms > 0.15;
      },
      15s));
  // The tone has begun; take a full second of it.
  const std::size_t heard = c.streams().back().samples.size();
  // 60000 samples at 48000 Hz are 1.25 s, more than the 1 s that analyse reads.
  ASSERT_TRUE(wait_until([&] { return c.streams().back().samples.size() >= heard + 60000; }, 10s));
  const double level_db = capture::meter_level_dbfs(meter);
  h->stop();
  auto streams = c.streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].rate, 48000.0);
  auto st = analyse(streams[0].samples, 48000, streams[0].samples.size() / 48000.0 - 1.0);
  EXPECT_NEAR(st.frequency, 440.0, 5.0);
  EXPECT_NEAR(st.rms, 0.3 / std::sqrt(2.0), 0.03);
  EXPECT_GE(level_db, 20 * std::log10(0.3 / std::sqrt(2.0)) - 1.0);
  EXPECT_LE(level_db, 20 * std::log10(0.3) + 0.1);
  EXPECT_FALSE(c.protocol_error());
}

TEST_F(PulseCapture, SystemSendsHeartbeatsWhileNoPacketsCome) {
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::System, c.targets(meter, events));
  ASSERT_TRUE(h.ok());
  // Packets must be flowing before the sink is suspended; the following check shows no heartbeat
  // is sent while they do.
  ASSERT_TRUE(wait_until([&] { return c.last_stream_seconds() > 0.2; }, 10s));
  EXPECT_EQ(c.heartbeats(), 0u) << "no heartbeat while packets flow";
  // A suspended output delivers nothing to its monitor.
  ASSERT_TRUE(pactl("suspend-sink " + daemon_->env("ZELQO_TEST_OUTPUT_SINK") + " 1"));
  // The result is kept rather than asserted at once, so the sink is resumed even if the wait
  // fails.
  const bool beat = wait_until([&] { return c.heartbeats() >= 3; }, 10s);
  pactl("suspend-sink " + daemon_->env("ZELQO_TEST_OUTPUT_SINK") + " 0");
  h->stop();
  ASSERT_TRUE(beat);
  auto times = c.heartbeat_times();
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Expects a spacing of 0.5 s with 0.15 s tolerance between successive heartbeats.
    EXPECT_NEAR(times[i] - times[i - 1], 0.5, 0.15) << "one heartbeat every 0.5 s";
  }
  EXPECT_EQ(c.stream_count(), 1u) << "a suspended device is not a device change";
}

TEST_F(PulseCapture, DefaultMicrophoneChangeReopensAndReportsTheName) {
  TonePlayer tone1(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  // The second microphone's tone differs in frequency (2000 Hz), rate (48000 Hz) and channel count
  // (1), so stream 1's rate and pitch show which device it reads.
  TonePlayer tone2(daemon_->env("ZELQO_TEST_MIC2_FEED_SINK"), 2000.0, 0.5, 48000, 1);
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, c.targets(meter, events));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(wait_until([&] { return c.last_stream_seconds() > 0.5; }, 10s));

  // A new default source must close the current stream and open a second one. Waiting for 1.5 s of
  // it leaves enough for the final pitch check.
  ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_MIC2_SOURCE")));
  ASSERT_TRUE(wait_until([&] { return c.stream_count() == 2 && c.last_stream_seconds() > 1.5; }, 15s));
  std::vector<capture::CaptureEvent> seen;
  // Exactly one input_device_changed event, a warning naming the new device's description.
  EXPECT_EQ(event_codes(events, &seen), std::vector<std::string>{"input_device_changed"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "warning");
  EXPECT_EQ(seen[0]["message"], "microphone is now Zelqo Microphone 2");

  // Switching back opens a third stream at the first device's 44100 Hz rate.
  ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_MIC_SOURCE")));
  ASSERT_TRUE(wait_until([&] { return c.stream_count() == 3 && c.last_stream_seconds() > 0.2; }, 15s));
  seen.clear();
  EXPECT_EQ(event_codes(events, &seen), std::vector<std::string>{"input_device_changed"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["message"], "microphone is now Zelqo Microphone");
  h->stop();

  auto streams = c.streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_FALSE(c.protocol_error()) << "each stream is one Format ... StreamEnd bracket";
  EXPECT_EQ(streams[0].rate, 44100.0);
  EXPECT_EQ(streams[1].rate, 48000.0);
  EXPECT_EQ(streams[2].rate, 44100.0);
  auto st = analyse(streams[1].samples, 48000, streams[1].samples.size() / 48000.0 - 1.0);
  EXPECT_NEAR(st.frequency, 2000.0, 20.0) << "the new stream reads the new device";
  for (const auto& s : streams) EXPECT_TRUE(s.ended);
}

TEST_F(PulseCapture, SwitchingBetweenDevicesOfTheSameNameRaisesNothing) {
  // A second source that carries the default microphone's name.
  load("module-remap-source source_name=zelqo_twin master=" + daemon_->env("ZELQO_TEST_MIC2_FEED_SINK") +
       ".monitor " + props("source_properties", "device.description=\"Zelqo Microphone\""));
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, c.targets(meter, events));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(pactl("set-default-source zelqo_twin"));
  // Each switch must still produce a new stream (counts 2 and then 3), even though nothing is
  // reported.
  ASSERT_TRUE(wait_until([&] { return c.stream_count() == 2; }, 10s));
  ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_MIC_SOURCE")));
  ASSERT_TRUE(wait_until([&] { return c.stream_count() == 3; }, 10s));
  h->stop();
  EXPECT_EQ(event_codes(events, nullptr), std::vector<std::string>{});
  EXPECT_FALSE(c.protocol_error());
}

TEST_F(PulseCapture, OutputChangeToSpeakersWarns) {
  // Checked before the test sinks are loaded, while the default output is the suite's null sink.
  EXPECT_FALSE(audio::default_output_is_speakers()) << "a null sink is no loudspeaker";
  // Two null sinks that differ only in description and form factor. is_speakers reads the form
  // factor when no port type is set.
  load("module-null-sink sink_name=zelqo_speakers " +
       props("sink_properties", "device.description=\"Zelqo Speakers\" device.form_factor=speaker"));
  load("module-null-sink sink_name=zelqo_headphones " +
       props("sink_properties", "device.description=\"Zelqo Headphones\" device.form_factor=headphone"));
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::System, c.targets(meter, events));
  ASSERT_TRUE(h.ok());

  ASSERT_TRUE(pactl("set-default-sink zelqo_speakers"));
  // default_output_is_speakers queries the server directly and does not depend on the capture
  // thread.
  EXPECT_TRUE(audio::default_output_is_speakers());
  ASSERT_TRUE(wait_until([&] { return c.stream_count() == 2; }, 10s));
  // The stream reopening and the events are waited on separately, since the count can reach 2
  // before both events are queued.
  ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }, 5s));
  std::vector<capture::CaptureEvent> seen;
  // The device change comes first, then the speaker warning. Moving to headphones afterwards gives
  // only the device change.
  EXPECT_EQ(event_codes(events, &seen), (std::vector<std::string>{"output_device_changed", "speaker_mode"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["message"], "output is now Zelqo Speakers");
  EXPECT_EQ(seen[1]["message"],
            "Audio is playing through the PC's speakers; the microphone will also pick up the other side.");

  ASSERT_TRUE(pactl("set-default-sink zelqo_headphones"));
  EXPECT_FALSE(audio::default_output_is_speakers());
  ASSERT_TRUE(wait_until([&] { return c.stream_count() == 3 && events.size() >= 1; }, 10s));
  seen.clear();
  EXPECT_EQ(event_codes(events, &seen), std::vector<std::string>{"output_device_changed"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["message"], "output is now Zelqo Headphones");
  h->stop();
  EXPECT_FALSE(c.protocol_error());
}

TEST_F(PulseCapture, RemovedDeviceIsReplacedByTheNewDefault) {
  // A removable source that is made the default before capture starts; unloading its module stands
  // in for unplugging it.
  std::string module = load("module-remap-source source_name=zelqo_usb master=" +
                            daemon_->env("ZELQO_TEST_MIC2_FEED_SINK") +
                            ".monitor " + props("source_properties", "device.description=\"Zelqo USB Microphone\""));
  ASSERT_TRUE(pactl("set-default-source zelqo_usb"));
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, c.targets(meter, events));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(wait_until([&] { return c.stream_count() == 1 && c.last_stream_seconds() > 0.2; }, 10s));
  // Unplugged: the server falls back to another source and ends our stream.
  ASSERT_TRUE(pactl("unload-module " + module));
  // The index is cleared so TearDown does not unload a module that is already gone.
  modules_.clear();
  // The server falls back to another default, which shows up as a second stream and one
  // input_device_changed event.
  ASSERT_TRUE(wait_until([&] { return c.stream_count() == 2 && events.size() >= 1; }, 10s));
  std::vector<capture::CaptureEvent> seen;
  EXPECT_EQ(event_codes(events, &seen), std::vector<std::string>{"input_device_changed"});
  h->stop();
  EXPECT_FALSE(c.protocol_error());
  auto streams = c.streams();
  EXPECT_TRUE(streams[0].ended);
}

TEST_F(PulseCapture, StopEndsTheStreamAndJoins) {
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, c.targets(meter, events));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->active());
  // stop must end the stream and join the thread within 2 s.
  auto t0 = std::chrono::steady_clock::now();
  h->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(h->active());
  auto streams = c.streams();
  // There is no wait before stop, so the single stream shows a Format is sent even when stop
  // follows spawn at once.
  ASSERT_EQ(streams.size(), 1u) << "a Format before the first report";
  EXPECT_TRUE(streams[0].ended) << "StreamEnd acknowledged before the join";
  // A second stop on an already stopped handle must do nothing.
  h->stop();  // twice is harmless
}

TEST_F(PulseCapture, WriterThatIsGoneDoesNotStopCapture) {
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  capture::CaptureTargets t;
  {
    // Only the sender is kept; the receiver is destroyed at the end of this block.
    auto [tx, rx] = capture::BoundedChannel<capture::CaptureMessage>::make(4);
    t.sender = tx;
  }  // the receiver is gone
  t.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  t.meter = &meter;
  t.events = &events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, t);
  ASSERT_TRUE(h.ok());
  // A meter stamp shows packets are still processed with no receiver left.
  ASSERT_TRUE(wait_until([&] { return meter.read().stamp.has_value(); }, 10s)) << "the meter still moves";
  h->stop();
}

TEST_F(PulseCapture, FullWriterQueueDropsAndCountsPackets) {
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  // Capacity 8 and no reader, so after the Format the queue fills and further packets are counted
  // in dropped instead of blocking capture.
  auto [tx, rx] = capture::BoundedChannel<capture::CaptureMessage>::make(8);
  capture::CaptureTargets t;
  t.sender = tx;
  t.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  t.meter = &meter;
  t.events = &events;
  // Nobody reads until the end: Format fits, then the queue fills and packets are dropped.
  std::thread stopper;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, t);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(wait_until([&] { return t.dropped->load() >= 10; }, 10s)) << "capture never blocks on the writer";
  // Stopping needs the StreamEnd acknowledged: read everything meanwhile.
  std::atomic<bool> done{false};
  // The reader drains the backlog and acknowledges the StreamEnd that stop waits for. It returns
  // on that message instead of waiting for recv to end, because tx and t.sender still hold sending
  // ends in this scope.
  std::thread reader([&] {
    while (auto m = rx.recv()) {
      if (auto* e = std::get_if<capture::CaptureMessage::StreamEnd>(&m->value)) {
        e->ack.set_value();
        done = true;
        return;
      }
    }
  });
  h->stop();
  reader.join();
  EXPECT_TRUE(done.load());
}

TEST_F(PulseCapture, MonitorAsDefaultSourceIsNoMicrophone) {
  ASSERT_TRUE(pactl("set-default-source " + daemon_->env("ZELQO_TEST_OUTPUT_SINK") + ".monitor"));
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, c.targets(meter, events));
  ASSERT_FALSE(h.ok());
  // A monitor of an output is not accepted as a microphone. Capture fails to start and no Format
  // is sent.
  EXPECT_EQ(h.error(), audio::CaptureStartError::failed("no microphone"));
  EXPECT_EQ(c.stream_count(), 0u);
}

TEST_F(PulseCapture, NoServerFailsTheFirstStart) {
  const std::string saved = std::getenv("PULSE_SERVER");
  // Points the client library at a socket path that does not exist; the saved value is restored at
  // the end of the test.
  setenv("PULSE_SERVER", "unix:/nonexistent/zelqo-no-server", 1);
  for (auto source : {audio::CaptureSource::Mic, audio::CaptureSource::System}) {
    Collector c;
    capture::LevelMeter meter;
    capture::CaptureEventQueue events;
    auto h = capture::spawn_capture_thread(source, c.targets(meter, events));
    ASSERT_FALSE(h.ok());
    // Both sources fail with Kind Failed and the text Connection refused, and the failure is
    // returned to the caller, not raised as an event.
    EXPECT_EQ(h.error().kind, audio::CaptureStartError::Kind::Failed);
    EXPECT_EQ(h.error().message, "Connection refused");
    EXPECT_EQ(c.stream_count(), 0u) << "no Format without a stream";
    EXPECT_EQ(events.size(), 0u) << "the first start reports, it raises nothing";
  }
  EXPECT_FALSE(audio::default_output_is_speakers());
  setenv("PULSE_SERVER", saved.c_str(), 1);
}

// A server that goes away mid-recording: the thread retries with its back-off and gives up.
struct GiveUpCase {
  // The source under test and the type, code and message of the single event it must raise on
  // giving up.
  audio::CaptureSource source;
  const char* type;
  const char* code;
  const char* message;
};

class PulseGiveUp : public PulseCapture, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(PulseGiveUp, ServerLossEndsInOneEvent) {
  const auto& gc = GetParam();
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  // Back-off waits go through this clock, so giving up takes milliseconds of real time while
  // slept() still totals every wait.
  FastClock clock;
  // A server of this test's own, so the suite's stays up.
  PulseDaemon own;
  ASSERT_TRUE(own.ok()) << own.error();
  auto t = c.targets(meter, events);
  // The clock is injected only here; the other tests use the capture thread's default clock.
  t.clock = &clock;
  auto handle = capture::spawn_capture_thread(gc.source, t);
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(wait_until([&] { return c.last_stream_seconds() > 0.1; }, 10s));
  // The server dies mid-recording, and every reconnect attempt after this fails.
  own.kill_server();
  ASSERT_TRUE(wait_until([&] { return events.size() >= 1; }, 20s));
  // Let a wrongly retrying thread show itself.
  std::this_thread::sleep_for(100ms);
  std::vector<capture::CaptureEvent> seen;
  EXPECT_EQ(event_codes(events, &seen), std::vector<std::string>{gc.code});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], gc.type);
  EXPECT_EQ(seen[0]["message"], gc.message);
  // 0.5 s after the stream error, then 1, 2 and 4 s between the four attempts.
  EXPECT_NEAR(clock.slept(), 0.5 + 1 + 2 + 4, 0.01);
  handle->stop();
  auto streams = c.streams();
  // One stream in total: the failed reconnects open no new stream, and the stream the failure cut
  // off is still ended.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].ended);
  EXPECT_FALSE(c.protocol_error());
}

// Names the instances Mic and System. The microphone's loss is an error; losing system audio is a
// warning and recording carries on with the microphone only.
INSTANTIATE_TEST_SUITE_P(
    Sources, PulseGiveUp,
    ::testing::Values(GiveUpCase{audio::CaptureSource::Mic, "error", "mic_failed",
                                 "microphone stopped: Connection refused"},
                      GiveUpCase{audio::CaptureSource::System, "warning", "system_audio_unavailable",
                                 "Connection refused; recording microphone only"}),
    [](const auto& info) { return info.param.source == audio::CaptureSource::Mic ? "Mic" : "System"; });

TEST_F(PulseCapture, StopCutsTheBackOffShort) {
  Collector c;
  capture::LevelMeter meter;
  capture::CaptureEventQueue events;
  PulseDaemon own;
  ASSERT_TRUE(own.ok()) << own.error();
  auto handle = capture::spawn_capture_thread(audio::CaptureSource::Mic, c.targets(meter, events));
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(wait_until([&] { return c.last_stream_seconds() > 0.1; }, 10s));
  own.kill_server();
  // On the real clock the thread now waits 0.5 s, 1 s, ...; a stop must not sit them out.
  ASSERT_TRUE(wait_until([&] { return c.streams().at(0).ended; }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  handle->stop();
  // Stopping must return within 500 ms, shorter than the first 0.5 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // No event is raised, because the thread is stopped before it gives up.
  EXPECT_EQ(events.size(), 0u) << "stopped before giving up";
}

TEST_F(PulseCapture, RealTrackWriterListsTheCapturedSegment) {
  zelqo::test::TempDir session;
  // The manifest file is created inside a temporary session directory.
  auto manifest = capture::SharedManifest::create(session / "segments.jsonl");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  capture::RecordingClock clock;
  capture::CaptureEventQueue events;
  auto writer = capture::spawn_track_writer("mic", session.path(), *manifest, false, {&clock, &events});
  ASSERT_TRUE(writer.ok()) << writer.error();
  TonePlayer tone(daemon_->env("ZELQO_TEST_MIC_FEED_SINK"), 1000.0, 0.5, 44100, 2);
  capture::LevelMeter meter;
  // The recording clock is started at the current performance-counter time, before capture begins,
  // so the segment's offset is measured from here.
  capture::recording_clock_reset(clock, capture::perf_counter_seconds());
  // targets_for connects the capture thread to the real track writer instead of a Collector.
  auto targets = capture::targets_for(*writer, meter, events);
  auto h = capture::spawn_capture_thread(audio::CaptureSource::Mic, targets);
  ASSERT_TRUE(h.ok());
  // A meter stamp means audio is flowing; a further 1.5 s then sets the expected duration.
  ASSERT_TRUE(wait_until([&] { return meter.read().stamp.has_value(); }, 10s));
  std::this_thread::sleep_for(1500ms);
  // Shut down in pipeline order: the capture thread first, then the track writer, then the
  // manifest.
  h->stop();
  capture::stop_track_writer(*writer);
  capture::close_manifest(**manifest);

  std::string lines = zelqo::test::read_file(session / "segments.jsonl");
  ASSERT_FALSE(lines.empty()) << "the stream's segment is listed once the stream ends";
  // Exactly one newline, so exactly one segment is listed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  auto line = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(line["track"], "mic");
  // The first segment of track mic has index 1 and its file name is built from that index.
  EXPECT_EQ(line["index"], 1);
  EXPECT_EQ(line["file"], "mic/000001.m4a");
  // Duration is allowed 300 ms either way around the 1.5 s wait, and the offset must be under 1.5
  // s.
  EXPECT_NEAR(line["duration_ms"].get<double>(), 1500, 300);
  EXPECT_GT(line["frames"].get<std::int64_t>(), 48000);
  EXPECT_LT(line["offset_ms"].get<std::int64_t>(), 1500);
  EXPECT_TRUE(std::filesystem::exists(session / "mic/000001.m4a"));
}
