// The process-wide capture values, the segment manifest's bytes and the writer channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "capture/clock.h"
#include "capture/events.h"
#include "capture/manifest.h"
#include "capture/track.h"
#include "support/temp_dir.h"

namespace zelqo_desktop_lib::capture {
namespace {

// Wall time is fixed and steady time and sleep do nothing, so event timestamps are exact.
class FixedClock : public zelqo::Clock {
 public:
  explicit FixedClock(std::int64_t ms) : ms_(ms) {}
  double steady_seconds() override { return 0.0; }
  std::int64_t unix_millis() override { return ms_; }
  void sleep_for(std::chrono::duration<double>) override {}

 private:
  std::int64_t ms_;
};

// ---- recorder phase ----

TEST(RecorderPhase, NamesAndUnknownValuesReadAsIdle) {
  // Values 0, 1 and 2 have names; any other byte reads as idle.
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0, "idle"}, {1, "recording"}, {2, "paused"}, {3, "idle"}, {255, "idle"}};
  for (auto [value, name] : cases) EXPECT_EQ(phase_name(value), name) << int(value);
  // PhaseByte holds the raw byte, so a value stored directly can lie outside the enum and must
  // still read as Idle.
  PhaseByte phase{0};
  EXPECT_EQ(recorder_phase(phase), RecorderPhase::Idle);
  set_recorder_phase(phase, RecorderPhase::Paused);
  EXPECT_EQ(phase_name(phase), "paused");
  phase.store(7);
  EXPECT_EQ(recorder_phase(phase), RecorderPhase::Idle);
}

// ---- capture events ----

TEST(CaptureEvents, MembersOverrideExtrasAndSerialiseInByteOrder) {
  CaptureEventQueue q;
  FixedClock clock(1'700'000'000'123);
  // The extras' "track" survives, but the event's own "type" and "ts" replace the extras' values.
  // The dump is in sorted key order.
  push_capture_event(q, "error", "write_failed", std::string("mic/000001.m4a: boom"),
                     {{"track", "mic"}, {"type", "shadowed"}, {"ts", 5}}, clock);
  // With no message, the message key is left out rather than written as null.
  push_capture_event(q, "state", "idle", std::nullopt, nlohmann::json::object(), clock);
  auto events = q.drain(10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(),
            R"({"code":"write_failed","message":"mic/000001.m4a: boom","track":"mic",)"
            R"("ts":1700000000123,"type":"error"})");
  EXPECT_EQ(events[1].dump(), R"({"code":"idle","ts":1700000000123,"type":"state"})");
}

// A wall clock before 1970 (negative millis) is clamped to a ts of zero.
TEST(CaptureEvents, ClockBefore1970GivesZeroTs) {
  CaptureEventQueue q;
  FixedClock clock(-42);
  push_capture_event(q, "hint", "x", std::nullopt, nlohmann::json::object(), clock);
  EXPECT_EQ(q.pop()->at("ts"), 0);
}

// The queue keeps 1000 events, and the 1001st push drops the oldest, so the first drained n is 2.
// drain(max) returns at most max events in push order.
TEST(CaptureEvents, The1001stPushesOutTheFirstAndDrainKeepsOrder) {
  CaptureEventQueue q;
  FixedClock clock(1);
  for (int i = 1; i <= 1001; ++i)
    push_capture_event(q, "warning", "n", std::nullopt, {{"n", i}}, clock);
  EXPECT_EQ(q.size(), 1000u);
  auto first = q.drain(64);
  ASSERT_EQ(first.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(first[i]["n"], i + 2);
  EXPECT_EQ(q.drain(2000).size(), 1000u - 64u);
  EXPECT_TRUE(q.drain(64).empty());
}

// 4 producers times 200 events is 800, under the capacity, using the overload without an explicit
// clock.
TEST(CaptureEvents, ConcurrentProducersLoseNothingBelowCapacity) {
  CaptureEventQueue q;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&q, t] {
      for (int i = 0; i < 200; ++i) push_capture_event(q, "w", "c", std::nullopt, {{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  auto all = q.drain(1000);
  ASSERT_EQ(all.size(), 800u);
  int last[4] = {-1, -1, -1, -1};
  // Each event's i must be one more than the last seen from the same producer, so any producer's
  // events arriving out of order fail.
  for (auto& e : all) {  // each producer's events keep their order
    const int t = e["t"], i = e["i"];
    EXPECT_EQ(i, last[t] + 1);
    last[t] = i;
  }
}

// ---- recording clock ----

TEST(RecordingClockRules, ElapsedAroundOneClosedPause) {
  // Elapsed is time since start minus closed pause time; before the start it is 0, and inside the
  // pause it stays at 10, the value when the pause opened.
  RecordingClock c;
  recording_clock_reset(c, 100.0);
  clock_pause(c, 110.0);
  clock_resume(c, 115.0);
  const std::pair<double, double> cases[] = {
      {90.0, 0.0}, {100.0, 0.0}, {105.0, 5.0}, {110.0, 10.0}, {112.0, 10.0}, {115.0, 10.0}, {120.0, 15.0}};
  for (auto [t, want] : cases) EXPECT_DOUBLE_EQ(clock_elapsed(c, t), want) << "t=" << t;
}

// 30 s running, 10 s paused, then 30 s running gives 60 in total.
TEST(RecordingClockRules, SeventySecondsWithATenSecondPause) {
  RecordingClock c;
  recording_clock_reset(c, 1000.0);
  clock_pause(c, 1030.0);
  EXPECT_DOUBLE_EQ(clock_elapsed(c, 1035.0), 30.0);  // open pause counts up to t
  clock_resume(c, 1040.0);
  clock_stop(c, 1070.0);
  EXPECT_DOUBLE_EQ(clock_elapsed(c, 1070.0), 60.0);
  EXPECT_DOUBLE_EQ(clock_elapsed(c, 5000.0), 60.0);  // stopped: later times read the stop
  EXPECT_EQ(c.snapshot().state, ClockState::Stopped);
}

TEST(RecordingClockRules, PauseAndResumeGuards) {
  RecordingClock c;
  EXPECT_DOUBLE_EQ(clock_elapsed(c, 50.0), 0.0);  // not started
  clock_pause(c, 10.0);                            // not running: nothing
  EXPECT_TRUE(c.snapshot().pauses.empty());

  recording_clock_reset(c, 100.0);
  // A pause requested before the start is opened at the start instead.
  clock_pause(c, 90.0);   // before the start: opens at the start
  clock_pause(c, 120.0);  // already open: ignored
  ASSERT_EQ(c.snapshot().pauses.size(), 1u);
  EXPECT_DOUBLE_EQ(c.snapshot().pauses[0].start, 100.0);
  clock_resume(c, 95.0);  // closes no earlier than its start
  EXPECT_TRUE(c.snapshot().pauses[0].closed);
  EXPECT_DOUBLE_EQ(c.snapshot().pauses[0].end, 100.0);

  clock_pause(c, 130.0);
  // The second pause opened at 130, after the stop at 125, so it closes at its own start and adds
  // nothing; elapsed is 125-100 minus two zero-length pauses, which is 25.
  clock_stop(c, 125.0);  // stop while paused closes the pause at the stop or its start
  auto r = c.snapshot();
  EXPECT_DOUBLE_EQ(r.stop, 125.0);
  EXPECT_DOUBLE_EQ(r.pauses[1].end, 130.0);
  EXPECT_DOUBLE_EQ(clock_elapsed(c, 200.0), 25.0);

  // A reset also clears the stop, so elapsed counts from the new start again.
  recording_clock_reset(c, 300.0);  // a reset starts over with no pauses
  EXPECT_TRUE(c.snapshot().pauses.empty());
  EXPECT_DOUBLE_EQ(clock_elapsed(c, 301.0), 1.0);
}

TEST(RecordingClockRules, PerfCounterIsMonotonicSeconds) {
  const double a = perf_counter_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double b = perf_counter_seconds();
  // At least 4 ms after a 5 ms sleep, allowing for timer rounding; the upper bound catches a
  // counter in the wrong unit.
  EXPECT_GT(b - a, 0.004);
  EXPECT_LT(b - a, 1.0);
}

// ---- manifest ----

TEST(Manifest, LineBytes) {
  // duration_ms derives from frames at 48000 Hz: 1440000/48 = 30000. In the second line, 24 frames
  // are 0.5 ms and round to 1, and -0.0125 s is -12.5 ms, which rounds to -13.
  EXPECT_EQ(segment_record_line({"mic", 1, "mic/000001.m4a", 0.0, 1'440'000}),
            "{\"track\":\"mic\",\"index\":1,\"file\":\"mic/000001.m4a\",\"offset_ms\":0,"
            "\"duration_ms\":30000,\"sample_rate\":48000,\"frames\":1440000}\n");
  // offsets round half away from zero, also below zero
  EXPECT_EQ(segment_record_line({"system", 12, "system/000012.m4a", -0.0125, 24}),
            "{\"track\":\"system\",\"index\":12,\"file\":\"system/000012.m4a\",\"offset_ms\":-13,"
            "\"duration_ms\":1,\"sample_rate\":48000,\"frames\":24}\n");
}

TEST(Manifest, RoundingAndSaturation) {
  // NaN maps to 0, and values outside the int64 range, infinity included, saturate to its limits.
  const std::pair<double, std::int64_t> cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {2.4999, 2},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()}};
  for (auto [v, want] : cases) EXPECT_EQ(round_to_i64(v), want) << v;
}

TEST(Manifest, JsonQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"mic", "\"mic\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"caf\xc3\xa9/\x7f", "\"caf\xc3\xa9/\x7f\""}};
  for (auto& [in, want] : cases) EXPECT_EQ(json_quote(in), want);
}

TEST(Manifest, TruncatesAppendsAndRefusesAfterClose) {
  zelqo::test::TempDir dir;
  const auto path = dir / "segments.jsonl";
  zelqo::test::write_file(path, "old contents\n");
  // create truncates an existing file instead of appending to it.
  auto m = SharedManifest::create(path);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(zelqo::test::read_file(path), "");
  ASSERT_TRUE((*m)->append("a\n").ok());
  ASSERT_TRUE((*m)->append("b\n").ok());
  EXPECT_EQ(zelqo::test::read_file(path), "a\nb\n");
  close_manifest(**m);
  close_manifest(**m);  // twice is harmless
  // After close, append fails with "manifest closed" and writes nothing.
  auto late = (*m)->append("c\n");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "manifest closed");
  EXPECT_EQ(zelqo::test::read_file(path), "a\nb\n");
}

// While it lives, no file of this process grows past `bytes`: a write that crosses the limit
// writes what fits and the next one fails (EFBIG), as on a disk that fills mid-line.
class FileSizeLimit {
 public:
  // With SIGXFSZ ignored, an over-limit write returns EFBIG instead of ending the process; the
  // destructor puts back the old limit and handler.
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

// The limit lets only 20 bytes of the second line reach the file.
TEST(Manifest, AFailedAppendLeavesNoPartOfItsLine) {
  zelqo::test::TempDir dir;
  const auto path = dir / "segments.jsonl";
  auto m = SharedManifest::create(path);
  ASSERT_TRUE(m.ok()) << m.error();
  const std::string first = segment_record_line({"mic", 1, "mic/000001.m4a", 0.0, 1'440'000});
  const std::string torn = segment_record_line({"system", 1, "system/000001.m4a", 0.0, 1'440'000});
  const std::string next = segment_record_line({"mic", 2, "mic/000002.m4a", 30.0, 1'440'000});
  ASSERT_TRUE((*m)->append(first).ok());
  {
    FileSizeLimit limit(first.size() + 20);  // the second line gets 20 of its bytes written
    auto failed = (*m)->append(torn);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), std::error_code(EFBIG, std::generic_category()).message());
    // The failed append cuts the file back to the end of the previous line, so the next append
    // starts on a line boundary.
    EXPECT_EQ(zelqo::test::read_file(path), first);  // cut back at once
  }
  ASSERT_TRUE((*m)->append(next).ok());
  EXPECT_EQ(zelqo::test::read_file(path), first + next);
}

// Two threads append 50 lines each; exactly 100 newlines and every line parsing as JSON show no
// append was split by another.
TEST(Manifest, ConcurrentAppendsNeverInterleave) {
  zelqo::test::TempDir dir;
  auto m = SharedManifest::create(dir / "segments.jsonl");
  ASSERT_TRUE(m.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        (void)(*m)->append(segment_record_line({t ? "system" : "mic", std::uint64_t(i + 1), "x", 0, 48000}));
    });
  for (auto& th : threads) th.join();
  const std::string all = zelqo::test::read_file(dir / "segments.jsonl");
  std::size_t lines = 0, pos = 0;
  while ((pos = all.find('\n', pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, 100u);
  // Every line whole: none torn by the other thread's append.
  for (std::size_t start = 0; start < all.size();) {
    // A final piece without '\n' is still checked, so a trailing partial line would fail.
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    start = end + 1;
  }
}

// create makes no parent folders, so a missing folder is an error.
TEST(Manifest, CreateFailsInAMissingFolder) {
  zelqo::test::TempDir dir;
  EXPECT_FALSE(SharedManifest::create(dir / "missing" / "segments.jsonl").ok());
}

// ---- the bounded channel ----

TEST(CaptureChannel, TrySendDropsAndCountsWhenFull) {
  // Filling the channel with sends leaves the next try_send Full and counts one drop; the
  // heartbeat at full is neither queued nor counted.
  auto [tx, rx] = BoundedChannel<CaptureMessage>::make(CAPTURE_CHANNEL_CAPACITY);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (std::size_t i = 0; i < CAPTURE_CHANNEL_CAPACITY; ++i)
    ASSERT_EQ(try_send_samples(tx, dropped, {0.0f}, double(i)), TrySendResult::Sent);
  EXPECT_EQ(try_send_samples(tx, dropped, {0.0f}, 0.0), TrySendResult::Full);
  send_heartbeat(tx, 1.0);  // dropped silently, not counted
  EXPECT_EQ(dropped->load(), 1u);
  EXPECT_EQ(tx.queued(), CAPTURE_CHANNEL_CAPACITY);

  // A blocking send waits for room.
  std::atomic<bool> sent{false};
  // The thread holds its own copy of the sender and blocks until recv frees a slot; the sleep
  // gives it time to reach that wait.
  std::thread blocked([&, tx2 = tx] {
    send_format(tx2, 44100.0);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(sent.load());
  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CaptureMessage::Samples>(first->value).time, 0.0);
  blocked.join();
  EXPECT_TRUE(sent.load());
}

// The receiver takes messages in batches: what it took but has not yet handed out still counts
// against the capacity, so the bound holds, and the order is the order sent.
TEST(CaptureChannel, WhatTheReceiverHoldsCountsAgainstTheCapacity) {
  // recv moves all four into its batch and hands one out, so only one slot frees: send 4.0 fits
  // and 5.0 is Full.
  auto [tx, rx] = BoundedChannel<CaptureMessage>::make(4);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(try_send_samples(tx, dropped, {0.0f}, double(i)), TrySendResult::Sent);
  auto first = rx.recv();  // takes all four, hands out one
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CaptureMessage::Samples>(first->value).time, 0.0);
  EXPECT_EQ(try_send_samples(tx, dropped, {0.0f}, 4.0), TrySendResult::Sent);
  EXPECT_EQ(try_send_samples(tx, dropped, {0.0f}, 5.0), TrySendResult::Full);
  EXPECT_EQ(dropped->load(), 1u);
  for (double expected : {1.0, 2.0, 3.0, 4.0}) {
    auto next = rx.recv();
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<CaptureMessage::Samples>(next->value).time, expected);
  }
  // Everything handed out: the whole capacity is free again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(try_send_samples(tx, dropped, {0.0f}, 0.0), TrySendResult::Sent) << i;
}

// Blocking senders on both sides of every batch: none is left waiting, nothing is lost or
// reordered, and the queue never holds more than its capacity.
TEST(CaptureChannel, BlockingSendersAndABatchingReceiverLoseNothing) {
  // A capacity of 3 with 20000 messages per sender forces many blocking waits on both sides of
  // each batch.
  constexpr std::size_t kCapacity = 3, kEach = 20000;
  auto [tx, rx] = BoundedChannel<CaptureMessage>::make(kCapacity);
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s)
    senders.emplace_back([s, tx2 = tx] {
      for (std::size_t i = 0; i < kEach; ++i)
        ASSERT_TRUE(tx2.send(CaptureMessage{CaptureMessage::Samples{{float(s)}, double(i)}}));
    });
  // Dropping the main thread's sender leaves only the threads' copies, so recv ends once both
  // senders finish and release theirs.
  tx = CaptureSender{};
  double last[2] = {-1.0, -1.0};
  std::size_t received = 0;
  while (auto m = rx.recv()) {
    const auto& samples = std::get<CaptureMessage::Samples>(m->value);
    const int s = int(samples.samples.at(0));
    // Each sender's times must step by exactly one, showing nothing lost or reordered.
    EXPECT_EQ(samples.time, last[s] + 1.0);
    last[s] = samples.time;
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, 2 * kEach);
}

TEST(CaptureChannel, EndsWhenEverySenderIsGoneAndRefusesWhenReceiverIsGone) {
  {
    auto [tx, rx] = BoundedChannel<CaptureMessage>::make(4);
    {
      auto copy = tx;
      ASSERT_TRUE(send_format(copy, 48000.0));
    }
    // With every sender gone, recv still delivers what was queued before reporting the end.
    tx = CaptureSender{};
    EXPECT_TRUE(rx.recv());   // queued message still arrives
    EXPECT_FALSE(rx.recv());  // then the end
  }
  {
    auto [tx, rx] = BoundedChannel<CaptureMessage>::make(4);
    // Once the receiver closes, try_send reports Closed without counting a drop, and blocking
    // sends return false.
    rx.close();
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    EXPECT_EQ(try_send_samples(tx, dropped, {1.0f}, 0.0), TrySendResult::Closed);
    EXPECT_EQ(dropped->load(), 0u);
    EXPECT_FALSE(send_format(tx, 48000.0));
    EXPECT_FALSE(send_stream_end(tx));  // returns at once rather than waiting forever
  }
}

}  // namespace
}  // namespace zelqo_desktop_lib::capture
