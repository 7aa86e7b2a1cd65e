/*
 * Turns the manifest's bytes into per-track segment lists. read_manifest_file yields the text or a
 * read error, parse_line turns one line into a SegmentRecord through the as_* helpers and
 * from_values, and is_usable applies the value checks. read_manifest drops lines that fail either
 * step, resolves repeated (track, index) pairs, then groups and orders the rest, while tracks_from
 * joins the two stages and maps a read error onto a MixFailure.
 */
#include "dsp/manifest.h"

#include "base/utf8.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/durable_files.h"

namespace zelqo_desktop_lib::dsp::manifest {
namespace {

using nlohmann::json;

// Unsigned JSON numbers above INT64_MAX are rejected rather than wrapped; a floating-point value
// such as 3.0 fails, since only integer kinds are accepted.
bool as_i64(const json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

// Integers are accepted too, so "sample_rate": 48000 is read as 48000.0.
bool as_f64(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool as_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Fills the record from the seven values; false when any has the wrong type.
bool from_values(const json& track, const json& index, const json& file, const json& offset,
                 const json& duration, const json& rate, const json& frames, SegmentRecord& r) {
  return as_string(track, r.track) && as_i64(index, r.index) && as_string(file, r.file) &&
         as_i64(offset, r.offset_ms) && as_i64(duration, r.duration_ms) && as_f64(rate, r.sample_rate) &&
         as_i64(frames, r.frames);
}

}  // namespace

zelqo::Result<std::string, ManifestReadError> read_manifest_file(const std::filesystem::path& path) {
  auto read = platform::read_regular_file(path);
  if (!read) {
    const auto& e = read.error();
    // Only "no such file" counts as Missing; permission and any other error become Other, which
    // tracks_from reports as Unreadable.
    return zelqo::err(ManifestReadError{e == std::errc::no_such_file_or_directory ? ReadFailure::Missing
                                                                                  : ReadFailure::Other,
                                        e.message()});
  }
  std::string text = std::move(read->bytes);
  if (!zelqo::utf8::is_valid(text))
    return zelqo::err(ManifestReadError{ReadFailure::Other, "stream did not contain valid UTF-8"});
  return text;
}

std::optional<SegmentRecord> parse_line(std::string_view line) {
  bool repeated = false;
  std::set<std::string> keys;
  // Records each key of the outermost object as it is parsed; a second occurrence at depth 1 marks
  // the line as repeated, while keys inside nested values are not tracked.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  json v;
  // With exceptions turned off, a syntax error or content after the first value yields a discarded
  // value; the catch covers anything still thrown, such as from the callback.
  try {
    v = json::parse(line.begin(), line.end(), cb, /*allow_exceptions=*/false);
  } catch (...) {
    return std::nullopt;
  }
  if (v.is_discarded() || repeated) return std::nullopt;
  SegmentRecord r;
  if (v.is_object()) {
    static constexpr const char* kKeys[] = {"track",       "index",       "file",  "offset_ms",
                                            "duration_ms", "sample_rate", "frames"};
    // All seven keys must be present; any extra key is ignored.
    for (const char* k : kKeys)
      if (!v.contains(k)) return std::nullopt;
    if (!from_values(v["track"], v["index"], v["file"], v["offset_ms"], v["duration_ms"], v["sample_rate"],
                     v["frames"], r))
      return std::nullopt;
    return r;
  }
  // The array form is positional and must hold exactly seven values: ["a", 1, "a/1.wav", 0, 500,
  // 48000, 24000] fills track, index, file, offset_ms, duration_ms, sample_rate and frames in that
  // order.
  if (v.is_array() && v.size() == 7) {
    if (!from_values(v[0], v[1], v[2], v[3], v[4], v[5], v[6], r)) return std::nullopt;
    return r;
  }
  return std::nullopt;
}

// index and duration_ms are not checked here, so negative values pass; the rate must lie in
// 1,000..768,000 Hz and the file must pass is_safe_relative_file.
bool is_usable(const SegmentRecord& r) {
  return !r.track.empty() && r.frames > 0 && r.offset_ms >= 0 && r.sample_rate >= 1000.0 &&
         r.sample_rate <= 768000.0 && is_safe_relative_file(r.file);
}

zelqo::Result<std::vector<TrackRecords>, MixError> read_manifest(std::string_view text) {
  std::vector<SegmentRecord> kept;
  std::map<std::pair<std::string, std::int64_t>, std::size_t> where;
  std::size_t start = 0;
  // Using <= also visits the text after the last newline, so a final line without "\n" is read; a
  // trailing "\n" leaves an empty piece, which is skipped.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view piece = text.substr(start, lf - start);
    start = lf + 1;
    if (piece.empty()) continue;
    auto rec = parse_line(piece);
    if (!rec || !is_usable(*rec)) continue;
    auto key = std::make_pair(rec->track, rec->index);
    auto it = where.find(key);
    // A repeated (track, index) overwrites the earlier record in its slot, so the first line's
    // position is kept but the last line's values win: lines (a,1,x), (b,1,y), (a,1,z) give kept =
    // [(a,1,z), (b,1,y)].
    if (it != where.end()) {
      kept[it->second] = std::move(*rec);
    } else {
      where.emplace(std::move(key), kept.size());
      kept.push_back(std::move(*rec));
    }
  }
  if (kept.empty()) return zelqo::err(MixError{MixFailure::NothingRecorded, "no usable manifest line"});

  std::map<std::string, std::vector<SegmentRecord>> by_track;  // std::string orders by bytes
  for (auto& r : kept) by_track[r.track].push_back(std::move(r));
  std::vector<TrackRecords> tracks;
  tracks.reserve(by_track.size());
  for (auto& [name, records] : by_track) {
    // After deduplication each index occurs once per track, so the index tie-break fully orders
    // equal offsets: offset 0/index 2 and offset 0/index 1 come out with index 1 first.
    std::stable_sort(records.begin(), records.end(), [](const SegmentRecord& a, const SegmentRecord& b) {
      return a.offset_ms != b.offset_ms ? a.offset_ms < b.offset_ms : a.index < b.index;
    });
    tracks.push_back(TrackRecords{name, std::move(records)});
  }
  return tracks;
}

zelqo::Result<std::vector<TrackRecords>, MixError> tracks_from(
    const zelqo::Result<std::string, ManifestReadError>& text) {
  // A missing manifest is reported as nothing recorded rather than as unreadable.
  if (!text.ok()) {
    const auto& e = text.error();
    return zelqo::err(MixError{e.kind == ReadFailure::Missing ? MixFailure::NothingRecorded : MixFailure::Unreadable,
                               e.detail});
  }
  return read_manifest(text.value());
}

}  // namespace zelqo_desktop_lib::dsp::manifest
