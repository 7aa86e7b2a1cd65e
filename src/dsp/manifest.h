// The reader of a recording's segment manifest "segments.jsonl": every line checked, duplicates
// resolved, each track's segments in timeline order.
#pragma once

#include "note/session_store.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/mix_failure.h"
#include "framework/result.h"

namespace zelqo_desktop_lib::dsp::manifest {

inline constexpr const char* kManifestFileName = "segments.jsonl";

struct SegmentRecord {
  std::string track;
  std::int64_t index = 0;
  std::string file;  // relative to the recording's folder, "/"-separated
  std::int64_t offset_ms = 0;
  std::int64_t duration_ms = 0;
  double sample_rate = 0.0;
  std::int64_t frames = 0;

  bool operator==(const SegmentRecord&) const = default;
};

// One track's records in timeline order ("offset_ms", then "index").
struct TrackRecords {
  std::string track;
  std::vector<SegmentRecord> records;
};

// Why the manifest text could not be had.
enum class ReadFailure { Missing, Other };
struct ManifestReadError {
  ReadFailure kind = ReadFailure::Other;
  std::string detail;
};

// Reads the whole file as UTF-8 text (invalid UTF-8 is a read error).
zelqo::Result<std::string, ManifestReadError> read_manifest_file(const std::filesystem::path& path);

// One line as a record: an object with the seven keys in any order (others ignored) or an array
// of the seven values in order. None for anything else (syntax, missing or repeated key, wrong
// type, more than one value).
std::optional<SegmentRecord> parse_line(std::string_view line);

using note::is_safe_relative_file;

// The value checks a kept record passes.
bool is_usable(const SegmentRecord& record);

// Lines to tracks: skips bad lines, the later of two equal (track, index) lines takes the
// earlier one's place, tracks in ascending byte order of their names, records sorted stably.
// NothingRecorded when no line survives.
zelqo::Result<std::vector<TrackRecords>, MixError> read_manifest(std::string_view text);

// The whole step from the read outcome: a missing file is NothingRecorded, another read error
// Unreadable, otherwise read_manifest.
zelqo::Result<std::vector<TrackRecords>, MixError> tracks_from(
    const zelqo::Result<std::string, ManifestReadError>& text);

}  // namespace zelqo_desktop_lib::dsp::manifest
