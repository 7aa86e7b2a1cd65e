// What a recording left in its folder: the segment manifest and the tone in a segment. Header
// only: a test that includes it links zelqo_platform_ffmpeg, which reads the segments.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/codec.h"

namespace zelqo::test {

// The lines of the folder's segments.jsonl.
inline std::vector<nlohmann::json> manifest_lines(const std::filesystem::path& folder) {
  std::vector<nlohmann::json> out;
  std::ifstream in(folder / "segments.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The frequency of the tone in a segment, read at 48 kHz: -1 when it cannot be read, 0 when it
// holds too few periods.
inline double segment_frequency(const std::filesystem::path& folder, const std::string& file) {
  auto reader = zelqo_desktop_lib::platform::audio::open_segment_reader(folder, file, 48000);
  if (!reader.ok()) return -1;
  std::vector<float> all, buf(4800);
  while (std::size_t n = reader.value()->read(buf)) all.insert(all.end(), buf.begin(), buf.begin() + n);
  // The median period between rising zero crossings: onsets, gaps and the cut at a device
  // change do not move it.
  std::vector<std::size_t> periods;
  std::size_t prev = 0;
  for (std::size_t i = 0; i + 1 < all.size(); ++i)
    if (all[i] < 0 && all[i + 1] >= 0) {
      if (prev) periods.push_back(i - prev);
      prev = i;
    }
  if (periods.size() < 10) return 0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return 48000.0 / static_cast<double>(periods[periods.size() / 2]);
}

}  // namespace zelqo::test
