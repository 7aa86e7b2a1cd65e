// The segment manifest "segments.jsonl": one compact JSON line per closed segment, shared by
// every writer of a recording and the recorder, which closes it at stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::capture {

struct SegmentRecord {
  std::string track;
  std::uint64_t index = 0;
  std::string file;         // relative, e.g. "mic/000001.m4a"
  double offset = 0.0;      // recording time of the first frame, seconds
  std::uint64_t frames = 0; // frames the decoder found
};

// JSON string literal: quotes, backslash, \t \n \r, other controls as \u00xx, UTF-8 as is.
std::string json_quote(std::string_view value);
// Decimal, half away from zero; NaN gives 0, out of range saturates.
std::int64_t round_to_i64(double value);

// {"track":..,"index":..,"file":..,"offset_ms":..,"duration_ms":..,"sample_rate":48000,"frames":..}
// followed by "\n".
std::string segment_record_line(const SegmentRecord& record);
std::int64_t segment_offset_ms(const SegmentRecord& record);
std::int64_t segment_duration_ms(const SegmentRecord& record);

// The open manifest file behind a mutex; empty once closed.
class SharedManifest {
 public:
  // Creates or truncates the file, opened for appending.
  static zelqo::Result<std::shared_ptr<SharedManifest>, std::string> create(
      const std::filesystem::path& path);
  ~SharedManifest();
  SharedManifest(const SharedManifest&) = delete;
  SharedManifest& operator=(const SharedManifest&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes the whole line and syncs it to disk under the lock; "manifest closed" once closed.
  // A failed append leaves no part of its line: the file is cut back to its last whole line
  // (at the latest before the next append writes anything).
  zelqo::Status<std::string> append(std::string_view line);
  bool is_open() const;

 private:
  friend void close_manifest(SharedManifest&);
  SharedManifest(std::filesystem::path path, platform::OutputFile file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  platform::OutputFile file_;
  std::uint64_t whole_bytes_ = 0;  // the lines appended whole, from the start of the file
  bool cut_pending_ = false;       // a failed line could not be cut off yet
};

// Syncs (failure ignored) and closes the file; later appends fail with "manifest closed".
void close_manifest(SharedManifest& manifest);

}  // namespace zelqo_desktop_lib::capture
