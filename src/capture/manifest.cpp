/*
 * Writes the segment manifest as one JSON object per line: segment_record_line formats a
 * SegmentRecord with its own quoting and millisecond rounding, and SharedManifest appends lines to
 * one file under a mutex, syncing each. Each append first cuts back any leftover of a failed one,
 * so a fragment never joins the next line.
 */
#include "capture/manifest.h"

#include <cmath>
#include <limits>

namespace zelqo_desktop_lib::capture {

std::string json_quote(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::int64_t round_to_i64(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // half away from zero
  // 2^63 is exactly representable; anything at or past it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself is exact and converts as is; only values below it saturate to the minimum.
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t segment_offset_ms(const SegmentRecord& r) { return round_to_i64(r.offset * 1000.0); }

std::int64_t segment_duration_ms(const SegmentRecord& r) {
  // Frames at 48 kHz: 48000 frames are 1000 ms, 72 frames 1.5 ms, rounded to 2.
  return round_to_i64(static_cast<double>(r.frames) * 1000.0 / 48000.0);
}

std::string segment_record_line(const SegmentRecord& r) {
  std::string line;
  line.reserve(160);
  line += "{\"track\":";
  line += json_quote(r.track);
  line += ",\"index\":";
  line += std::to_string(r.index);
  line += ",\"file\":";
  line += json_quote(r.file);
  line += ",\"offset_ms\":";
  line += std::to_string(segment_offset_ms(r));
  line += ",\"duration_ms\":";
  line += std::to_string(segment_duration_ms(r));
  // The sample rate is the fixed 48000 the duration assumes.
  line += ",\"sample_rate\":48000,\"frames\":";
  line += std::to_string(r.frames);
  line += "}\n";
  return line;
}

zelqo::Result<std::shared_ptr<SharedManifest>, std::string> SharedManifest::create(
    const std::filesystem::path& path) {
  auto file = platform::OutputFile::create(path, platform::OutputFile::Mode::TruncateAndAppend);
  if (!file) return zelqo::err(path.string() + ": " + file.error().message());
  return std::shared_ptr<SharedManifest>(new SharedManifest(path, std::move(file).value()));
}

SharedManifest::~SharedManifest() {
  // Failures to sync or close are ignored; a destructor cannot report them.
  if (file_.is_open()) {
    (void)file_.sync();
    (void)file_.close();
  }
}

bool SharedManifest::is_open() const {
  std::lock_guard lock(mutex_);
  return file_.is_open();
}

zelqo::Status<std::string> SharedManifest::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!file_.is_open()) return zelqo::err(std::string("manifest closed"));
  // What a failed append left (a disk that filled as the line crossed into a new block) would
  // glue the next line onto its remains, and the reader would skip both.
  if (cut_pending_) {
    if (auto cut = file_.truncate(whole_bytes_); !cut) return zelqo::err(cut.error().message());
    cut_pending_ = false;
  }
  auto written = file_.write_all(line);
  if (written) written = file_.sync();
  if (!written) {
    // A line that is not on disk for sure is not listed either: its segment was reported unlisted.
    cut_pending_ = !file_.truncate(whole_bytes_);
    return zelqo::err(written.error().message());
  }
  // Grows only by lines written and synced, the length every cut returns to.
  whole_bytes_ += line.size();
  return zelqo::ok_unit();
}

void close_manifest(SharedManifest& manifest) {
  std::lock_guard lock(manifest.mutex_);
  // Closing twice does nothing; any later append fails with "manifest closed".
  if (!manifest.file_.is_open()) return;
  (void)manifest.file_.sync();
  (void)manifest.file_.close();
}

}  // namespace zelqo_desktop_lib::capture
