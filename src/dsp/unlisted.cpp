/*
 * Finds segment files in the track folders that no usable manifest line names, builds the line
 * each would have had from the file's own frame count and offset, and appends those lines to the
 * manifest file and to the caller's text. listed_files gives the names already covered, and
 * segment_index filters the candidates and orders them.
 */
#include "dsp/unlisted.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <vector>

#include "capture/manifest.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib::dsp::manifest {
namespace {

namespace fs = std::filesystem;

// The index of a file named like a segment: six digits or more, ".m4a"; 0 for any other name.
std::uint64_t segment_index(const std::string& name) {
  constexpr std::string_view kExtension = ".m4a";
  // The shortest accepted name is six characters plus ".m4a": "000001.m4a" gives 1, while
  // "12345.m4a" is too short and gives 0.
  if (name.size() < 6 + kExtension.size() || !name.ends_with(kExtension)) return 0;
  const std::string_view digits(name.data(), name.size() - kExtension.size());
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return index;
}

std::set<std::string> listed_files(std::string_view text) {
  std::set<std::string> files;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a trailing newline still counts, because the npos from find is clamped
    // to the text's size.
    const std::size_t lf = std::min(text.find('\n', start), text.size());
    if (auto r = parse_line(text.substr(start, lf - start)); r && is_usable(*r)) files.insert(r->file);
    start = lf + 1;
  }
  return files;
}

}  // namespace

std::size_t list_unlisted_segments(const fs::path& folder, zelqo::Result<std::string, ManifestReadError>& text,
                                   platform::audio::AudioBackend& backend) {
  // An unreadable manifest is left untouched; a missing one goes on with nothing counted as
  // listed.
  if (!text.ok() && text.error().kind != ReadFailure::Missing) return 0;
  const std::set<std::string> listed = text.ok() ? listed_files(text.value()) : std::set<std::string>{};

  std::string lines;
  std::size_t count = 0;
  for (const char* track : kTrackFolders) {
    std::vector<std::pair<std::uint64_t, std::string>> files;
    std::error_code ec;
    // A missing folder, or an error partway through, ends that track's scan without failing the
    // call.
    for (fs::directory_iterator it(folder / track, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string file = std::string(track) + "/" + name;
      if (const auto index = segment_index(name); index > 0 && !listed.contains(file)) files.emplace_back(index, file);
    }
    std::sort(files.begin(), files.end());
    for (const auto& [index, file] : files) {
      const fs::path path = folder / file;
      auto frames = backend.count_frames(path);
      auto offset = platform::audio::read_offset_ms(path);
      // Files that fail to decode, hold no frames or carry no usable offset are skipped and not
      // counted.
      if (!frames.ok() || *frames == 0 || !offset.ok() || *offset < 0) continue;
      const capture::SegmentRecord record{track, index, file, static_cast<double>(*offset) / 1000.0, *frames};
      lines += capture::segment_record_line(record);
      ++count;
    }
  }
  if (count == 0) return 0;

  // A line cut short by the kill would swallow the first one added.
  if (text.ok() && !text.value().empty() && text.value().back() != '\n') lines = '\n' + lines;
  // Open, write and sync failures are ignored: the lines still reach text below, so this run mixes
  // them even if a later run has to list them again.
  if (auto file = platform::OutputFile::create(folder / kManifestFileName, platform::OutputFile::Mode::KeepAndAppend)) {
    if (file->write_all(lines)) (void)file->sync();
  }
  if (text.ok()) text.value() += lines;
  else text = std::move(lines);
  return count;
}

}  // namespace zelqo_desktop_lib::dsp::manifest
