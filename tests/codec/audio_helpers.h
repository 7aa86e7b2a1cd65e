// Helpers of the codec and finalisation tests: generated signals, real encoded files, and the
// ffmpeg/ffprobe command line.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec.h"

namespace zelqo::test::audio {

namespace codec = zelqo_desktop_lib::platform::audio;

// A sine of `n` samples at 48 kHz whose RMS is `rms_db` dBFS.
inline std::vector<float> tone(std::size_t n, double freq_hz, double rms_db, std::size_t phase_offset = 0) {
  const double amp = std::pow(10.0, rms_db / 20.0) * std::numbers::sqrt2;
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i + phase_offset) / 48000.0));
  return s;
}

// Sound whose every second costs the encoder about the same bytes: a swelling tone with noise.
inline std::vector<float> speech_like(std::size_t n, std::uint32_t seed = 1) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 48000.0;
    const double swell = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
    s[i] = static_cast<float>(swell * 0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                              (static_cast<double>(seed >> 8) / static_cast<double>(1 << 24) - 0.5) * 0.05);
  }
  return s;
}

inline double rms_db(std::span<const float> s) {
  if (s.empty()) return -200.0;
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  const double m = sum / static_cast<double>(s.size());
  return m > 0 ? 10.0 * std::log10(m) : -200.0;
}

// Encodes samples into a real file (in pieces of `piece`, as a capture thread would).
inline void write_m4a(const std::filesystem::path& path, std::span<const float> samples, std::size_t piece = 4800,
                      const codec::WriterOptions& options = {}) {
  std::filesystem::create_directories(path.parent_path());
  auto backend = codec::make_audio_backend();
  backend->startup();
  auto w = backend->open_writer(path, options);
  ASSERT_TRUE(w.ok()) << w.error();
  for (std::size_t i = 0; i < samples.size(); i += piece) {
    auto r = (*w)->write(samples.subspan(i, std::min(piece, samples.size() - i)));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  auto f = (*w)->finish();
  ASSERT_TRUE(f.ok()) << f.error();
  backend->shutdown();
}

// Decodes a whole file at 48 kHz.
inline std::vector<float> decode_all(const std::filesystem::path& path, double rate = 48000.0) {
  std::vector<float> out;
  auto r = codec::open_segment_reader(path.parent_path(), path.filename().string(), rate);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok()) return out;
  std::vector<float> buf(10000);
  for (;;) {
    const std::size_t n = (*r)->read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    if (n < buf.size()) break;
  }
  return out;
}

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

inline CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string quoted(const std::filesystem::path& p) {
  std::string s = "'";
  for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

// One ffprobe stream/format field ("" when absent).
inline std::string probe(const std::filesystem::path& file, const std::string& entries) {
  auto r = run("ffprobe -v error -show_entries " + entries + " -of default=noprint_wrappers=1:nokey=1 " + quoted(file));
  if (r.exit_code != 0) return "";
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
  return r.output;
}

// ffmpeg's mean volume (dB) of [from, to) seconds of the file; NaN when it cannot be read.
inline double mean_volume_db(const std::filesystem::path& file, double from, double to) {
  char filter[128];
  std::snprintf(filter, sizeof filter, "atrim=%.3f:%.3f,volumedetect", from, to);
  auto r = run("ffmpeg -nostdin -hide_banner -v info -i " + quoted(file) + " -af " + filter + " -f null -");
  const auto at = r.output.find("mean_volume: ");
  if (r.exit_code != 0 || at == std::string::npos) return std::nan("");
  return std::stod(r.output.substr(at + 13));
}

}  // namespace zelqo::test::audio
