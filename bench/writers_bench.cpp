// The track writers' cost while recording: packets for two tracks (a 44.1 kHz stereo microphone
// downmixed to mono in 10 ms packets, and a 48 kHz system track) through two writer threads into
// 30-second segments, as CPU seconds per recorded hour; side by side with the ffmpeg command
// line encoding the same PCM (resampled to 48 kHz, AAC, MPEG-4). Both run at the same time, fed
// packet by packet from one loop, so that a machine whose speed drifts (a shared host) slows
// both alike rather than whichever ran first.
//   bench_writers [--seconds N] [--rounds R]   (default 3600 s of audio per track, 3 rounds)
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "capture/track.h"
#include "platform/codec.h"

namespace {

namespace cap = zelqo_desktop_lib::capture;
namespace fs = std::filesystem;

double rusage_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// One second of speech-like sound per rate, looped: two tones with a slow swell, plus noise.
std::vector<float> second_of(double rate, std::uint32_t seed) {
  std::vector<float> x(static_cast<std::size_t>(rate));
  std::uint32_t s = seed;
  for (std::size_t i = 0; i < x.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    const double t = double(i) / rate;
    const double swell = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
    x[i] = float(swell * (0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                          0.1 * std::sin(2 * std::numbers::pi * 1870.0 * t)) +
                 (double(s >> 8) / double(1 << 24) - 0.5) * 0.02);
  }
  return x;
}

// Feeds `seconds` of both tracks in 10 ms packets, as the capture threads hand them over.
template <class MicSink, class SysSink>
void feed(double seconds, MicSink&& mic, SysSink&& sys) {
  const auto mic_second = second_of(44100, 1);
  const auto sys_second = second_of(48000, 2);
  std::vector<float> stereo(882), mono;
  const auto packets = static_cast<std::size_t>(seconds * 100);
  for (std::size_t p = 0; p < packets; ++p) {
    const std::size_t at = (p % 100);
    for (std::size_t k = 0; k < 441; ++k) stereo[2 * k] = stereo[2 * k + 1] = mic_second[at * 441 + k];
    mono.clear();
    zelqo_desktop_lib::platform::audio::downmix_to_mono(stereo, 2, 0.5f, mono);
    mic(mono, double(p) * 0.01);
    sys(std::vector<float>(sys_second.begin() + long(at * 480), sys_second.begin() + long(at * 480 + 480)),
        double(p) * 0.01);
  }
}

struct Costs {
  double writers = 0, peer = 0;  // CPU seconds
};

Costs run_side_by_side(double seconds, const fs::path& writers_dir, const fs::path& peer_dir) {
  fs::create_directories(writers_dir);
  fs::create_directories(peer_dir);
  cap::RecordingClock clock;
  cap::CaptureEventQueue events;
  cap::recording_clock_reset(clock, 0.0);
  auto manifest = cap::SharedManifest::create(writers_dir / "segments.jsonl");
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    std::exit(1);
  }
  const std::string common = " -hide_banner -loglevel error -y -f f32le -ac 1 -i - -ar 48000 -ac 1 -c:a aac -b:a 96k ";
  const double peer_before = rusage_seconds(RUSAGE_CHILDREN);
  FILE* peer_mic = popen(("ffmpeg -ar 44100" + common + "'" + (peer_dir / "mic.m4a").string() + "'").c_str(), "w");
  FILE* peer_sys = popen(("ffmpeg -ar 48000" + common + "'" + (peer_dir / "system.m4a").string() + "'").c_str(), "w");
  if (!peer_mic || !peer_sys) std::exit(1);
  const double before = rusage_seconds(RUSAGE_SELF) - bench::thread_cpu();
  auto mic = cap::spawn_track_writer("mic", writers_dir, *manifest, false, {&clock, &events});
  auto sys = cap::spawn_track_writer("system", writers_dir, *manifest, true, {&clock, &events});
  if (!mic || !sys) std::exit(1);
  cap::send_format(mic->sender, 44100.0);
  cap::send_format(sys->sender, 48000.0);
  // Blocking sends and writes: the figure is the cost of the work, with nothing dropped.
  feed(
      seconds,
      [&](std::vector<float>& x, double t) {
        std::fwrite(x.data(), sizeof(float), x.size(), peer_mic);
        mic->sender.send(cap::CaptureMessage{cap::CaptureMessage::Samples{x, t}});
      },
      [&](std::vector<float>&& x, double t) {
        std::fwrite(x.data(), sizeof(float), x.size(), peer_sys);
        sys->sender.send(cap::CaptureMessage{cap::CaptureMessage::Samples{std::move(x), t}});
      });
  cap::send_stream_end(mic->sender);
  cap::send_stream_end(sys->sender);
  cap::stop_track_writer(*mic);
  cap::stop_track_writer(*sys);
  cap::close_manifest(**manifest);
  // The writer threads' CPU: the process's, less this (feeding) thread's.
  Costs costs;
  costs.writers = rusage_seconds(RUSAGE_SELF) - bench::thread_cpu() - before;
  const int a = pclose(peer_mic), b = pclose(peer_sys);
  if (a != 0 || b != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    std::exit(1);
  }
  costs.peer = rusage_seconds(RUSAGE_CHILDREN) - peer_before;
  return costs;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = bench::option(argc, argv, "--seconds", 3600);
  const int rounds = bench::rounds(argc, argv);
  char tmpl[] = "/tmp/zelqo-bench-writers-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  std::printf("track writers, two tracks (44.1 kHz mic resampled, 48 kHz system), %.0f s each, %d rounds\n", seconds,
              rounds);
  std::vector<double> ratio, ours_pct, peer_pct;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir / "writers");
    fs::remove_all(dir / "ffmpeg");
    const Costs costs = run_side_by_side(seconds, dir / "writers", dir / "ffmpeg");
    const double ours = costs.writers, peer = costs.peer;
    std::size_t segments = 0;
    for (const auto& track : {"mic", "system"})
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "writers" / track)) ++segments;
    std::printf("  round %d: writers %.2f%% of one core (%zu segments), ffmpeg CLI %.2f%%\n", r + 1,
                100.0 * ours / seconds, segments, 100.0 * peer / seconds);
    ratio.push_back(ours / peer);
    ours_pct.push_back(100.0 * ours / seconds);
    peer_pct.push_back(100.0 * peer / seconds);
  }
  fs::remove_all(dir);
  std::printf("writers, median (min, max):\n");
  bench::ratio_row("writers, % of one core", ours_pct);
  bench::ratio_row("ffmpeg CLI, % of one core", peer_pct);
  bench::ratio_row("cost ratio writers / ffmpeg CLI", ratio, 1.0, true, "< 1");
  return 0;
}
