// finalize_session end to end: two generated tracks mixed into a chunk that ffmpeg reads at the
// expected length and levels, the session update, and the failure paths with their event.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "codec/audio_helpers.h"
#include "dsp/finalize.h"
#include "note/session_store.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

using namespace zelqo_desktop_lib;
using zelqo::test::TempDir;
namespace au = zelqo::test::audio;
namespace fs = std::filesystem;

// The one recording's id: prepare names its folder after it, and UnknownRecordingChangesNothing
// checks that finalising other ids leaves this record Stopped.
constexpr const char* kId = "3f2b8c1e-5d4a-4e8b-9c7d-1a2b3c4d5e6f";

// One manifest line in JSON for a segment of `frames` samples at 48 kHz; duration_ms rounds to the
// nearest millisecond, adding half of 48000 before dividing, e.g. 72'000 frames give 72'024'000 /
// 48'000 = 1500 and 144'000 give 3000.
std::string seg_line(const std::string& track, int index, std::int64_t offset_ms, std::size_t frames) {
  char file[64];
  // The file is relative to the recording's folder with a six-digit index, so "mic", 2 gives
  // mic/000002.m4a, the form the killed-recording test looks for in the rewritten manifest.
  std::snprintf(file, sizeof file, "%s/%06d.m4a", track.c_str(), index);
  return R"({"track":")" + track + R"(","index":)" + std::to_string(index) + R"(,"file":")" + file +
         R"(","offset_ms":)" + std::to_string(offset_ms) + R"(,"duration_ms":)" +
         std::to_string((frames * 1000 + 24000) / 48000) + R"(,"sample_rate":48000,"frames":)" +
         std::to_string(frames) + "}\n";
}

// Each test gets a fresh sessions folder holding one Stopped record, and hooks that only record
// what finalize_session emits and queues, so tests can check both afterwards.
class Finalize : public ::testing::Test {
 protected:
  // Split from prepare so that FinalizeOnASmallDisk can prepare the same record on its tmpfs
  // instead.
  void SetUp() override { prepare(sessions_.path()); }
  // A "stopped" record in a folder of the sessions folder `root`.
  void prepare(const fs::path& root) {
    // Reassigned so the store reads and writes under `root`, not the folder store_ was first built
    // on.
    store_ = note::SessionStore(root);
    folder_ = root / kId;
    fs::create_directories(folder_);
    note::Session s;
    s.id = kId;
    s.status = note::SessionStatus::Stopped;
    s.started_at = "2026-12-15T06:00:00Z";
    // Not the audio's length, so tests can see finalising leaves it as stored.
    s.duration_seconds = 12.5;
    s.title = "Weekly sync";
    s.user_notes = "notes";
    ASSERT_TRUE(note::write_session_file(folder_, s).ok());
    // The payload is kept as dumped ordered_json text, so tests compare the exact string, key
    // order included.
    hooks_.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      events_.emplace_back(name, payload.dump());
    };
    hooks_.queue_upload = [this](const std::string& id) { queued_.push_back(id); };
  }

  // Reloads the record from disk; a failed load is a non-fatal failure and yields a default
  // Session, so the caller's checks fail instead of reading an empty result.
  note::Session stored() {
    auto s = store_.load_session(kId);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value() : note::Session{};
  }

  // Declared before store_, whose initializer reads its path: members are built in declaration
  // order.
  TempDir sessions_;
  note::SessionStore store_{sessions_.path()};
  fs::path folder_;
  dsp::FinalizeHooks hooks_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> queued_;
};

// mic: a quiet tone at -40.3 dBFS for 0-3 s in two segments, the second listed 10 ms late;
// system: -14.3 dBFS for 3-6 s. mic is raised by 20.5 dB, system keeps its level, both lose 3 dB.
TEST_F(Finalize, TwoTracksBecomeOneReadyChunk) {
  // 72'000 frames are 1.5 s at 48 kHz, so the two mic segments cover 0-3 s and the system's
  // 144'000 frames cover 3-6 s.
  au::write_m4a(folder_ / "mic" / "000001.m4a", au::tone(72'000, 440, -40.3));
  au::write_m4a(folder_ / "mic" / "000002.m4a", au::tone(72'000, 440, -40.3, 72'000));
  au::write_m4a(folder_ / "system" / "000001.m4a", au::tone(144'000, 660, -14.3));
  // Lines in the writers' interleaved order, the system line first.
  zelqo::test::write_file(folder_ / "segments.jsonl", seg_line("system", 1, 3000, 144'000) +
                                                          seg_line("mic", 1, 0, 72'000) +
                                                          seg_line("mic", 2, 1510, 72'000));
  const auto out = dsp::finalize_session(store_, kId, hooks_);
  ASSERT_EQ(out.kind, dsp::FinalizeOutcome::Kind::Ready) << out.detail;
  // On success n counts the chunks; the failure tests show it carrying a negative code instead.
  EXPECT_EQ(out.n, 1);
  EXPECT_TRUE(out.saved);

  const auto s = stored();
  EXPECT_EQ(s.status, note::SessionStatus::Ready);
  EXPECT_EQ(s.chunks, std::vector<std::string>{"chunk_000.m4a"});
  EXPECT_EQ(s.duration_seconds, 12.5);  // untouched
  EXPECT_EQ(s.title, "Weekly sync");
  EXPECT_EQ(s.user_notes, "notes");
  EXPECT_FALSE(s.last_error.has_value());
  // A ready recording is queued for upload exactly once and emits no event.
  EXPECT_EQ(queued_, std::vector<std::string>{kId});
  EXPECT_TRUE(events_.empty());

  const auto chunk = folder_ / "mixed" / "chunk_000.m4a";
  ASSERT_TRUE(fs::exists(chunk));
  // No leftover .partial file beside the finished chunk.
  EXPECT_FALSE(fs::exists(folder_ / "mixed" / "chunk_000.m4a.partial"));
  EXPECT_EQ(au::probe(chunk, "stream=codec_name,sample_rate,channels"), "aac\n48000\n1");
  // 6 s × 48000 = 288000: the mic segment listed at 1510 ms instead of 1500 does not lengthen the
  // mix.
  EXPECT_EQ(au::probe(chunk, "stream=duration_ts"), "288000");  // 10 ms of drift absorbed
  EXPECT_NEAR(std::stod(au::probe(chunk, "format=duration")), 6.0, 0.001);
  // -40.3 + 20.5 - 3.0 = -22.8 dBFS, measured inside the mic's span, away from its edges.
  EXPECT_NEAR(au::mean_volume_db(chunk, 0.5, 2.5), -40.3 + 20.5 - 3.0, 0.6);
  EXPECT_NEAR(au::mean_volume_db(chunk, 3.5, 5.5), -14.3 - 3.0, 0.6);
  // The segments stay, so a failed recording can be finalised again.
  EXPECT_TRUE(fs::exists(folder_ / "segments.jsonl"));
  EXPECT_TRUE(fs::exists(folder_ / "mic" / "000001.m4a"));
}

// The overlapped run (loudness passes side by side, decoding apart from the encoder, each chunk
// checked while the next is encoded) against the one-thread run on the same recordings: the
// same chunks, sample for sample. mic is quiet (raised), system loud enough for the limiter;
// the chunk limit of 1.5 s gives several chunks.
TEST_F(Finalize, OverlappedRunGivesTheOneThreadRunsChunks) {
  // 96'000 frames, 2 s at -3 dBFS.
  const std::vector<float> loud = au::tone(96'000, 660, -3.0);
  // Three 1.5 s mic segments at 480, 520 and 560 Hz.
  for (int i = 1; i <= 3; ++i)
    au::write_m4a(folder_ / "mic" / ("00000" + std::to_string(i) + ".m4a"),
                  au::tone(72'000, 440 + 40 * i, -38.0, 72'000 * static_cast<std::size_t>(i)));
  au::write_m4a(folder_ / "system" / "000001.m4a", loud);
  au::write_m4a(folder_ / "system" / "000002.m4a", au::tone(60'000, 330, -9.0));
  // After mic 1 ends at 1500 ms, mic 2 at 1510 is 10 ms late and mic 3 at 2900 is 100 ms early
  // against mic 2's end at 3000; system 1 ends at 500 + 2000 = 2500, so system 2 at 4000 follows
  // 1.5 s of silence.
  const std::string two_tracks = seg_line("mic", 1, 0, 72'000) + seg_line("system", 1, 500, 96'000) +
                                 seg_line("mic", 2, 1510, 72'000) +   // 10 ms late: absorbed
                                 seg_line("mic", 3, 2900, 72'000) +   // 100 ms early: cut
                                 seg_line("system", 2, 4000, 60'000);  // 1.5 s of silence before it
  const std::string one_track = seg_line("mic", 1, 0, 72'000) + seg_line("mic", 2, 1500, 72'000) +
                                seg_line("mic", 3, 3000, 72'000);
  // A line whose file is never written; the case expects the same four chunks as two_tracks.
  const std::string with_missing = seg_line("system", 9, 0, 48'000) + two_tracks;  // system/000009.m4a: none
  // With a limit of 72'000 frames (1.5 s), two_tracks ends at 4000 + 1250 = 5250 ms, giving 4
  // chunks; one_track ends at 4500 ms, giving 3.
  const struct {
    const char* name;
    std::string manifest;
    std::uint64_t limit;
    std::size_t chunks;
  } cases[] = {
      {"two tracks, several chunks", two_tracks, 72'000, 4},
      {"two tracks, one chunk", two_tracks, dsp::mixer::kChunkLimit, 1},
      {"one track", one_track, 72'000, 3},
      {"a segment that does not open", with_missing, 72'000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelqo::test::write_file(folder_ / "segments.jsonl", c.manifest);
    // Indexed by one_thread: runs[1] holds the one-thread run, runs[0] the overlapped one.
    std::vector<std::vector<float>> runs[2];
    for (bool one_thread : {true, false}) {
      // Each run starts from the same Stopped record with no chunks, so the second run does not
      // start from the first one's result.
      ASSERT_TRUE(store_.update_session(kId, [](note::Session& s) {
        s.status = note::SessionStatus::Stopped;
        s.chunks.clear();
        return true;
      }).ok());
      const auto out = dsp::finalize_session(store_, kId, hooks_, dsp::mixer::MixOptions{c.limit, one_thread});
      ASSERT_EQ(out.kind, dsp::FinalizeOutcome::Kind::Ready) << out.detail;
      ASSERT_EQ(out.n, static_cast<std::int32_t>(c.chunks));
      EXPECT_EQ(stored().chunks, dsp::chunk_names(out.n));
      // Each chunk's decoded samples are appended in order, so chunk k of both runs sits at index
      // k.
      for (const auto& name : dsp::chunk_names(out.n)) runs[one_thread].push_back(au::decode_all(folder_ / "mixed" / name));
      EXPECT_FALSE(fs::exists(folder_ / "mixed" / (dsp::chunk_names(out.n).back() + ".partial")));
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (std::size_t k = 0; k < runs[0].size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_FALSE(runs[1][k].empty());
      // Exact equality of the float samples, not a tolerance.
      EXPECT_TRUE(runs[0][k] == runs[1][k]) << runs[0][k].size() << " vs " << runs[1][k].size() << " samples";
    }
  }
  EXPECT_TRUE(events_.empty());
}

// A recording whose process was killed: its open segment has no line, only the offset in its own
// file. It is mixed in its place after the one listed, with the second of silence between them.
TEST_F(Finalize, TheSegmentAKillLeftUnlistedIsMixedInItsPlace) {
  // 96'000 frames: 2 s at -20 dBFS, listed at offset 0.
  au::write_m4a(folder_ / "mic" / "000001.m4a", au::tone(96'000, 440, -20.0));
  zelqo::test::write_file(folder_ / "segments.jsonl", seg_line("mic", 1, 0, 96'000));
  {
    // A fragmented writer keeps the 3000 ms offset in the file itself; the scope ends without
    // finishing it, leaving the segment as a killed process would.
    auto backend = zelqo_desktop_lib::platform::audio::make_audio_backend();
    auto w = backend->open_writer(folder_ / "mic" / "000002.m4a",
                                  {.fragmented = true, .offset_ms = 3'000});
    ASSERT_TRUE(w.ok()) << w.error();
    // 3 s of samples written in blocks of 480 (10 ms), 300 writes.
    const auto tone = au::tone(3 * 48'000, 440, -20.0);
    for (std::size_t i = 0; i < tone.size(); i += 480)
      ASSERT_TRUE((*w)->write(std::span<const float>(tone).subspan(i, 480)).ok());
  }  // never finished: the process was killed
  const auto out = dsp::finalize_session(store_, kId, hooks_);
  ASSERT_EQ(out.kind, dsp::FinalizeOutcome::Kind::Ready) << out.detail;
  const auto chunk = folder_ / "mixed" / "chunk_000.m4a";
  // All but the last, unfinished second of the second segment.
  EXPECT_GE(std::stod(au::probe(chunk, "format=duration")), 4.9);
  // -20 - 3 = -23 dBFS: unlike the -40.3 dBFS mic, this level is not raised.
  EXPECT_NEAR(au::mean_volume_db(chunk, 0.5, 1.5), -23.0, 0.6);
  // 2.2-2.8 s lies in the gap between the first segment's end at 2 s and the second's start at 3
  // s.
  EXPECT_LT(au::mean_volume_db(chunk, 2.2, 2.8), -60.0);
  EXPECT_NEAR(au::mean_volume_db(chunk, 3.5, 4.5), -23.0, 0.6);
  const std::string manifest = zelqo::test::read_file(folder_ / "segments.jsonl");
  // The unlisted segment is added to the manifest with the offset read from its file.
  EXPECT_NE(manifest.find(R"(,"file":"mic/000002.m4a","offset_ms":3000,)"), std::string::npos) << manifest;
}

// No segments.jsonl is written, so there is nothing to mix: n is -1 and the event says it will not
// retry.
TEST_F(Finalize, MissingManifestFailsWithNothingRecorded) {
  const auto out = dsp::finalize_session(store_, kId, hooks_);
  EXPECT_EQ(out.kind, dsp::FinalizeOutcome::Kind::Failed);
  EXPECT_EQ(out.n, -1);
  const auto s = stored();
  EXPECT_EQ(s.status, note::SessionStatus::Failed);
  EXPECT_EQ(s.last_error, "Nothing was recorded.");
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.duration_seconds, 12.5);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "upload://failed");
  EXPECT_EQ(events_[0].second, std::string(R"({"sessionId":")") + kId +
                                   R"(","message":"Nothing was recorded.","retrying":false})");
  EXPECT_TRUE(queued_.empty());
}

// A folder with a file in it sits where the chunk's .partial file would go, so the chunk cannot be
// written there.
TEST_F(Finalize, ChunkFailureIsErrorMinus4AndLeavesNoChunk) {
  au::write_m4a(folder_ / "mic" / "000001.m4a", au::tone(9600, 440, -20));
  zelqo::test::write_file(folder_ / "segments.jsonl", seg_line("mic", 1, 0, 9600));
  zelqo::test::write_file(folder_ / "mixed" / "chunk_000.m4a.partial" / "blocker", "x");  // a folder in the way
  const auto out = dsp::finalize_session(store_, kId, hooks_);
  EXPECT_EQ(out.kind, dsp::FinalizeOutcome::Kind::Failed);
  EXPECT_EQ(out.n, -4);
  const std::string message = "The recording could not be prepared (error -4).";
  EXPECT_EQ(stored().last_error, message);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_NE(events_[0].second.find(message), std::string::npos);
  // Folders are allowed, since the blocking folder stays; only a regular file would be a chunk
  // left behind.
  for (const auto& e : fs::directory_iterator(folder_ / "mixed")) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

// Both a well-formed unknown id and a malformed one give NotFound without events, uploads or
// changes to the real record.
TEST_F(Finalize, UnknownRecordingChangesNothing) {
  const auto out = dsp::finalize_session(store_, "0b9a7c1e-0000-4000-8000-000000000000", hooks_);
  EXPECT_EQ(out.kind, dsp::FinalizeOutcome::Kind::NotFound);
  const auto bad = dsp::finalize_session(store_, "not-a-uuid", hooks_);
  EXPECT_EQ(bad.kind, dsp::FinalizeOutcome::Kind::NotFound);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(queued_.empty());
  EXPECT_EQ(stored().status, note::SessionStatus::Stopped);
}

// The recording's folder on a tmpfs of 4 MiB (mounting needs root, as in CI), filled by a ballast
// file so that its chunk does not fit.
class FinalizeOnASmallDisk : public Finalize {
 protected:
  // A 4 MiB tmpfs under the sessions folder; without it the test is skipped, else the record is
  // prepared on it.
  void SetUp() override {
    disk_ = std::make_unique<zelqo::test::SmallDisk>(sessions_.path() / "disk", "4m");
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << disk_->dir() << ": " << disk_->error();
    prepare(disk_->dir());
  }
  // Releases the tmpfs before the fixture is destroyed.
  void TearDown() override { disk_.reset(); }
  // Unlike the reset in the overlapped test, this also clears last_error, so a later message is
  // the later run's own.
  void set_stopped() {
    ASSERT_TRUE(store_
                    .update_session(kId,
                                    [](note::Session& s) {
                                      s.status = note::SessionStatus::Stopped;
                                      s.chunks.clear();
                                      s.last_error.reset();
                                      return true;
                                    })
                    .ok());
  }
  std::unique_ptr<zelqo::test::SmallDisk> disk_;
};

TEST_F(FinalizeOnASmallDisk, AChunkThatDoesNotFitLeavesTheRecordingStoppedUntilThereIsSpace) {
  // 48000 × 20 frames: 20 s of tone.
  au::write_m4a(folder_ / "mic" / "000001.m4a", au::tone(48000 * 20, 440, -20));
  zelqo::test::write_file(folder_ / "segments.jsonl", seg_line("mic", 1, 0, 48000 * 20));
  // How much room the chunk takes, from a run with room to spare.
  ASSERT_EQ(dsp::finalize_session(store_, kId, hooks_).kind, dsp::FinalizeOutcome::Kind::Ready);
  const auto chunk_bytes = fs::file_size(folder_ / "mixed" / "chunk_000.m4a");
  fs::remove_all(folder_ / "mixed");
  ASSERT_NO_FATAL_FAILURE(set_stopped());
  events_.clear();
  queued_.clear();

  // Half the measured size is passed; as the chunk is over 32 KiB, half of it always exceeds the
  // 16 KiB floor.
  ASSERT_TRUE(disk_->fill(std::max<std::size_t>(chunk_bytes / 2, 16384)));
  ASSERT_GT(chunk_bytes, 32768u);
  const auto out = dsp::finalize_session(store_, kId, hooks_);
  // No space is not a failure: the record stays Stopped with kNoSpaceMessage, the event says it
  // will retry, nothing is queued and mixed/ is left empty.
  EXPECT_EQ(out.kind, dsp::FinalizeOutcome::Kind::NoSpace) << out.detail;
  EXPECT_NE(out.detail.find(std::strerror(ENOSPC)), std::string::npos) << out.detail;
  auto s = stored();
  EXPECT_EQ(s.status, note::SessionStatus::Stopped);
  EXPECT_EQ(s.last_error, std::string(dsp::kNoSpaceMessage));
  EXPECT_TRUE(s.chunks.empty());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "upload://failed");
  EXPECT_EQ(events_[0].second, std::string(R"({"sessionId":")") + kId + R"(","message":")" +
                                   std::string(dsp::kNoSpaceMessage) + R"(","retrying":true})");
  EXPECT_TRUE(queued_.empty());
  // Any entry, file or folder, counts as left behind.
  for (const auto& e : fs::directory_iterator(folder_ / "mixed")) ADD_FAILURE() << "left behind: " << e.path();

  // With space back the same recording is mixed.
  disk_->free_space();
  // The record stayed Stopped, so it is finalised again without being reset.
  const auto again = dsp::finalize_session(store_, kId, hooks_);
  EXPECT_EQ(again.kind, dsp::FinalizeOutcome::Kind::Ready) << again.detail;
  s = stored();
  EXPECT_EQ(s.status, note::SessionStatus::Ready);
  EXPECT_EQ(s.chunks, dsp::chunk_names(1));
  EXPECT_EQ(queued_, std::vector<std::string>{kId});
}

// The cases show a full disk counted only for ChunkWrite or OutputFolder failures whose detail
// ends with strerror(ENOSPC); other errors, trailing text or other failure kinds do not count.
TEST(FinalizeText, ForWantOfSpaceNamesOnlyAFullDisk) {
  const std::string full = std::strerror(ENOSPC);
  struct Case {
    dsp::MixFailure failure;
    std::string detail;
    bool no_space;
  };
  const Case cases[] = {
      {dsp::MixFailure::ChunkWrite, "chunk_000.m4a.partial: write: " + full, true},
      {dsp::MixFailure::ChunkWrite, "cannot create chunk_000.m4a.partial: " + full, true},
      {dsp::MixFailure::OutputFolder, full, true},
      {dsp::MixFailure::ChunkWrite, "the encoded chunk does not decode", false},
      {dsp::MixFailure::ChunkWrite, "chunk_000.m4a.partial: write: " + std::string(std::strerror(EACCES)), false},
      {dsp::MixFailure::ChunkWrite, "chunk_000.m4a.partial: write: " + full + " (later)", false},
      {dsp::MixFailure::Unreadable, "no segment could be opened: " + full, false},
      {dsp::MixFailure::NothingRecorded, full, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dsp::for_want_of_space(dsp::MixError{c.failure, c.detail}), c.no_space) << c.detail;
}

// Codes other than -1 share one message carrying the code; chunk names count from 000 with three
// digits.
TEST(FinalizeText, MessagesAndChunkNames) {
  EXPECT_EQ(dsp::failure_message(-1), "Nothing was recorded.");
  EXPECT_EQ(dsp::failure_message(-2), "The recording could not be prepared (error -2).");
  EXPECT_EQ(dsp::failure_message(-3), "The recording could not be prepared (error -3).");
  EXPECT_EQ(dsp::chunk_names(2), (std::vector<std::string>{"chunk_000.m4a", "chunk_001.m4a"}));
}

}  // namespace
