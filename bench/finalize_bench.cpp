// Finalisation of a two-track recording (30-second segments) against the ffmpeg command line
// doing the same work (decode both tracks, a gain per track, sum, soft clip, AAC 96 kbit/s), and
// against encoding the very mix it produces alone (the encoder's floor: how long the encoder
// takes depends on what it is fed, so the peer is fed the same samples). Each run is a child
// process: wall time, CPU time and its own peak resident memory, printed as ratios over
// interleaved rounds.
//
//   bench_finalize [--seconds N] [--rounds R] [--keep]      (default: 3600 s, 3 rounds)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "dsp/finalize.h"
#include "dsp/loudness.h"
#include "dsp/manifest.h"
#include "dsp/mixer.h"
#include "note/session_store.h"
#include "platform/codec.h"

namespace {

namespace fs = std::filesystem;
namespace codec = zelqo_desktop_lib::platform::audio;
using namespace zelqo_desktop_lib;

constexpr const char* kId = "6a1f0c9e-2b7d-4c3a-8e5f-0d1c2b3a4f5e";
constexpr std::size_t kSegmentFrames = 1'440'000;

// A quiet talker (harmonics under a syllable-rate envelope, -35 dBFS-ish) or a louder programme.
std::vector<float> signal(bool talker, std::size_t start, std::size_t n) {
  std::vector<float> s(n);
  std::uint32_t rng = 12345u + static_cast<std::uint32_t>(start);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(start + i) / 48000.0;
    rng = rng * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(rng >> 8) / 16777216.0 - 0.5) * 0.002;
    double v;
    if (talker) {
      const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
      v = 0.025 * env * (std::sin(2 * std::numbers::pi * 180 * t) + 0.5 * std::sin(2 * std::numbers::pi * 360 * t) +
                         0.25 * std::sin(2 * std::numbers::pi * 540 * t));
    } else {
      v = 0.12 * (std::sin(2 * std::numbers::pi * 261.6 * t) + std::sin(2 * std::numbers::pi * 329.6 * t) +
                  std::sin(2 * std::numbers::pi * 392.0 * t));
    }
    s[i] = static_cast<float>(v + noise);
  }
  return s;
}

bool write_track(const fs::path& folder, const std::string& track, std::size_t segments, std::size_t last_frames,
                 std::string& lines) {
  auto backend = codec::make_audio_backend();
  backend->startup();
  fs::create_directories(folder / track);
  for (std::size_t k = 0; k < segments; ++k) {
    const std::size_t n = k + 1 == segments ? last_frames : kSegmentFrames;
    char file[64];
    std::snprintf(file, sizeof file, "%s/%06zu.m4a", track.c_str(), k + 1);
    auto w = backend->open_writer(folder / file);
    if (!w.ok()) return std::fprintf(stderr, "%s: %s\n", file, w.error().c_str()), false;
    const auto s = signal(track == "mic", k * kSegmentFrames, n);
    for (std::size_t i = 0; i < n; i += 4800)
      if (!(*w)->write(std::span<const float>(s).subspan(i, std::min<std::size_t>(4800, n - i))).ok()) return false;
    if (!(*w)->finish().ok()) return false;
    const auto frames = backend->count_frames(folder / file);
    if (!frames.ok()) return false;
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"track\":\"%s\",\"index\":%zu,\"file\":\"%s\",\"offset_ms\":%zu,\"duration_ms\":%zu,"
                  "\"sample_rate\":48000,\"frames\":%llu}\n",
                  track.c_str(), k + 1, file, k * 30000, (n * 1000 + 24000) / 48000,
                  static_cast<unsigned long long>(*frames));
    lines += line;
  }
  backend->shutdown();
  return true;
}

int child_finalize(const char* sessions) {
  note::SessionStore store{fs::path(sessions)};
  // A second run must start from "stopped", as after a stop.
  auto r = store.update_session(kId, [](note::Session& s) {
    s.status = note::SessionStatus::Stopped;
    s.chunks.clear();
    return true;
  });
  if (!r.ok()) return 3;
  const auto out = dsp::finalize_session(store, kId, {});
  if (out.kind != dsp::FinalizeOutcome::Kind::Ready) {
    std::fprintf(stderr, "finalisation failed: %d %s\n", out.n, out.detail.c_str());
    return 2;
  }
  return 0;
}

// The mix as 16-bit samples, the encoder's own input: what the finalisation hands its encoder,
// written once during setup by the same loudness pass and mixer.
bool write_mix(const fs::path& folder, const fs::path& out) {
  auto tracks = dsp::manifest::tracks_from(dsp::manifest::read_manifest_file(folder / dsp::manifest::kManifestFileName));
  if (!tracks.ok()) return false;
  std::vector<float> factors;
  for (const auto& l : dsp::loudness::measure_tracks(folder, tracks.value()))
    factors.push_back(dsp::loudness::mix_factor(l.gain_db));
  dsp::mixer::Mixer mixer(folder, tracks.value(), std::move(factors));
  std::ofstream f(out, std::ios::binary);
  std::vector<float> block;
  std::vector<std::int16_t> pcm;
  while (mixer.next_block(block) > 0) {
    pcm.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) pcm[i] = codec::to_pcm16(block[i]);
    f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  }
  return static_cast<bool>(f);
}

// Encodes the setup's mix. v / 32767 quantises back to v exactly, so the encoder sees the very
// samples the finalisation gives it.
int child_encode(const char* pcm_path, const char* out) {
  std::FILE* in = std::fopen(pcm_path, "rb");
  if (!in) return 2;
  auto backend = codec::make_audio_backend();
  backend->startup();
  auto w = backend->open_writer(out);
  if (!w.ok()) return 2;
  std::vector<std::int16_t> pcm(16'000);
  std::vector<float> block(16'000);
  for (;;) {
    const std::size_t k = std::fread(pcm.data(), 2, pcm.size(), in);
    if (k == 0) break;
    for (std::size_t i = 0; i < k; ++i) block[i] = static_cast<float>(pcm[i]) / 32767.0f;
    if (!(*w)->write(std::span<const float>(block.data(), k)).ok()) return 2;
  }
  std::fclose(in);
  return (*w)->finish().ok() ? 0 : 2;
}

void print_row(const char* name, const bench::Run& m) {
  std::printf("  %-34s wall %8.2f s   cpu %8.2f s   peak %7.1f MiB   exit %d\n", name, m.wall, m.cpu, m.peak_mib,
              m.status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child-finalize") == 0) return child_finalize(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--child-encode") == 0) return child_encode(argv[2], argv[3]);

  double seconds = 3600;
  int repeat = 3;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if ((std::strcmp(argv[i], "--rounds") == 0 || std::strcmp(argv[i], "--repeat") == 0) && i + 1 < argc) repeat = std::max(3, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--rounds R] [--keep]\n", argv[0]);
      return 64;
    }
  }
  const auto total = static_cast<std::size_t>(seconds * 48000.0);
  if (total == 0) return 64;
  const std::size_t segments = (total + kSegmentFrames - 1) / kSegmentFrames;
  const std::size_t last = total - (segments - 1) * kSegmentFrames;

  char tmpl[] = "/tmp/zelqo-bench-finalize-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root(tmpl), sessions = root / "sessions", folder = sessions / kId;
  fs::create_directories(folder);
  std::printf("finalisation benchmark: 2 tracks x %zu segments, %.0f s, in %s\n", segments, seconds, root.c_str());

  // Setup (not measured): both tracks written at once.
  std::string mic_lines, system_lines;
  bool mic_ok = false, system_ok = false;
  std::thread a([&] { mic_ok = write_track(folder, "mic", segments, last, mic_lines); });
  std::thread b([&] { system_ok = write_track(folder, "system", segments, last, system_lines); });
  a.join();
  b.join();
  if (!mic_ok || !system_ok) return 1;
  // The writers append as segments close: the two tracks interleave.
  {
    std::ofstream m(folder / "segments.jsonl", std::ios::binary);
    m << mic_lines << system_lines;
  }
  if (!write_mix(folder, root / "mix.pcm")) return 1;
  note::Session s;
  s.id = kId;
  s.status = note::SessionStatus::Stopped;
  s.started_at = "2026-01-01T00:00:00Z";
  s.duration_seconds = seconds;
  if (!note::write_session_file(folder, s).ok()) return 1;
  for (const char* track : {"mic", "system"}) {
    std::ofstream list(root / (std::string(track) + ".txt"));
    for (std::size_t k = 1; k <= segments; ++k) {
      char file[64];
      std::snprintf(file, sizeof file, "%s/%06zu.m4a", track, k);
      list << "file '" << (folder / file).string() << "'\n";
    }
  }

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The peer: the same gains the loudness pass finds for these signals, fixed.
  const std::vector<std::string> ffmpeg = {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", (root / "mic.txt").string(),
      "-f", "concat", "-safe", "0", "-i", (root / "system.txt").string(), "-filter_complex",
      "[0:a]volume=13.5dB[a];[1:a]volume=-3dB[b];[a][b]amix=inputs=2:normalize=0,asoftclip=type=tanh[m]", "-map",
      "[m]", "-c:a", "aac", "-b:a", "96k", "-ar", "48000", "-ac", "1", (root / "peer.m4a").string()};
  const std::vector<std::string> ours = {self, "--child-finalize", sessions.string()};
  const std::vector<std::string> encode = {self, "--child-encode", (root / "mix.pcm").string(),
                                           (root / "encode.m4a").string()};

  // All three on the same two cores.
  const std::vector<int> cpus = bench::two_cores();
  std::printf("pinned to cores %d,%d\n", cpus[0], cpus[1]);
  // Interleaved rounds, the order turned each time, so that a busy spell on the machine does not
  // fall on one side only.
  std::vector<double> wall_peer, cpu_peer, mem_peer, wall_encode, peak, rtf;
  for (int r = 0; r < repeat; ++r) {
    bench::Run o, p, e;
    if (r % 2 == 0) {
      o = bench::run_to_end(ours, {}, cpus);
      p = bench::run_to_end(ffmpeg, {}, cpus);
      e = bench::run_to_end(encode, {}, cpus);
    } else {
      e = bench::run_to_end(encode, {}, cpus);
      p = bench::run_to_end(ffmpeg, {}, cpus);
      o = bench::run_to_end(ours, {}, cpus);
    }
    std::printf("round %d\n", r + 1);
    print_row("finalize_session", o);
    print_row("ffmpeg command line (peer)", p);
    print_row("encoding the same mix alone", e);
    if (o.status != 0 || p.status != 0 || e.status != 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    wall_peer.push_back(o.wall / p.wall);
    cpu_peer.push_back(o.cpu / p.cpu);
    mem_peer.push_back(o.peak_mib / p.peak_mib);
    wall_encode.push_back(o.wall / e.wall);
    peak.push_back(o.peak_mib);
    rtf.push_back(seconds / o.wall);
  }
  std::printf("\nfinalisation, %d rounds, median (min, max), ours / other:\n", repeat);
  bench::ratio_row("wall vs ffmpeg command line", wall_peer);
  bench::ratio_row("cpu vs ffmpeg command line", cpu_peer);
  bench::ratio_row("peak memory vs ffmpeg command line", mem_peer);
  bench::ratio_row("wall vs encoding the same mix alone (2 cores)", wall_encode, 1.05, true, "<= 1.05");
  bench::ratio_row("peak memory, MiB", peak, 64, true, "< 64");
  bench::ratio_row("real time factor", rtf);
  if (!keep) fs::remove_all(root);
  return 0;
}
