// Resampling 44.1 kHz mono to 48 kHz in 10 ms packets: our windowed sinc against libsoxr's
// high-quality recipe, run side by side; plus our largest deviation from the formula evaluated
// exactly in f64.
//   bench_resample [--seconds N] [--rounds R]   (default 600 s of audio, 3 rounds)
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "bench/measure.h"
#include "capture/resample.h"

namespace {

using zelqo_desktop_lib::capture::resample::Resampler;

// Builds the same input for every round and both resamplers: a fixed seed of 11 makes the noise
// repeat, mixed with 440 Hz and 6300 Hz sines at 44.1 kHz.
std::vector<float> signal(std::size_t n) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 44100.0;
    x[i] = float(0.4 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                 0.2 * std::sin(2 * std::numbers::pi * 6300.0 * t)) + noise(rng);
  }
  return x;
}

// Frame k of the stream lies at input position k * 147 / 160 (the first on the first sample);
// zeros stand before and after the input, as the lead and the flush provide.
double exact_frame(const std::vector<float>& x, std::size_t k) {
  // 147/160 is 44100/48000 in lowest terms, so output frame k sits 147/160 of an input sample
  // further on per frame; k = 160 lands exactly on input sample 147, and k * 147 is an exact
  // integer product before the division.
  const double p = double(k * 147) / 160.0;
  // w is the half-width in input samples of a raised-cosine window over a sinc whose cutoff is
  // 0.97 of the input's Nyquist frequency.
  const double w = 16.0, cutoff = 0.97;
  // The taps are every integer j within w of p; for p = 147 that is 131 through 163, and the two
  // ends get zero weight because cos(±π) + 1 is 0.
  const auto j0 = static_cast<long>(std::ceil(p - w));
  const auto j1 = static_cast<long>(std::floor(p + w));
  double acc = 0, sum = 0;
  for (long j = j0; j <= j1; ++j) {
    const double d = double(j) - p;
    const double xx = d * cutoff * std::numbers::pi;
    // At d = 0 the sinc is 1; the threshold avoids dividing zero by zero.
    const double s = std::fabs(xx) < 1e-9 ? 1.0 : std::sin(xx) / xx;
    const double weight = (std::cos(d * std::numbers::pi / w) + 1.0) * 0.5 * s;
    // Samples outside the input count as zero, matching the stream's lead before the first sample
    // and its flush after the last.
    const double v = (j >= 0 && std::size_t(j) < x.size()) ? x[std::size_t(j)] : 0.0;
    acc += v * weight;
    sum += weight;
  }
  // Dividing by the sum of the weights gives unit gain: a constant input comes back unchanged.
  return acc / sum;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = bench::option(argc, argv, "--seconds", 600);
  const int rounds = bench::rounds(argc, argv);
  // At the default 600 s this is 26,460,000 input samples.
  const std::size_t n = static_cast<std::size_t>(seconds * 44100);
  // 441 samples is 10 ms at 44.1 kHz.
  const std::size_t packet = 441;
  const auto x = signal(n);

  std::vector<float> ours, theirs;
  std::vector<double> speed;
  double ours_cpu = 0, soxr_cpu = 0;
  for (int round = 0; round < rounds; ++round) {
    ours.clear();
    theirs.clear();
    // Ours.
    ours.reserve(std::size_t(seconds * 48000) + 64);
    double t = bench::thread_cpu();
    {
      Resampler r(44100);
      std::vector<float> out;
      for (std::size_t i = 0; i < n; i += packet) {
        // The last packet is shorter when n is not a multiple of 441.
        r.push(x.data() + i, std::min(packet, n - i));
        out.clear();
        // out is cleared before each call, so only the frames this packet produced are appended.
        r.process(out);
        ours.insert(ours.end(), out.begin(), out.end());
      }
      out.clear();
      // The flush emits the frames still held back by the filter's look-ahead.
      r.flush(out);
      ours.insert(ours.end(), out.begin(), out.end());
    }
    // Only this thread's CPU time is counted, so the signal's generation and the reservation above
    // are outside the figure.
    ours_cpu = bench::thread_cpu() - t;

    // libsoxr, high quality, same packets.
    theirs.reserve(std::size_t(seconds * 48000) + 4096);
    t = bench::thread_cpu();
    {
      soxr_error_t error = nullptr;
      soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
      soxr_t s = soxr_create(44100, 48000, 1, &error, &io, &q, nullptr);
      if (!s || error) {
        std::fprintf(stderr, "soxr_create failed: %s\n", error ? error : "?");
        return 1;
      }
      // A 441-sample packet yields about 480 frames, well inside 4096.
      std::vector<float> out(4096);
      // On the pass where i has reached n, the null input of length 0 tells soxr the input is
      // over, and the inner loop then drains its remaining frames until a call yields none.
      for (std::size_t i = 0; i <= n; i += packet) {
        const bool last = i >= n;
        const std::size_t k = last ? 0 : std::min(packet, n - i);
        std::size_t done = 0;
        soxr_process(s, last ? nullptr : x.data() + i, k, nullptr, out.data(), out.size(), &done);
        theirs.insert(theirs.end(), out.begin(), out.begin() + long(done));
        if (last) {
          while (true) {
            soxr_process(s, nullptr, 0, nullptr, out.data(), out.size(), &done);
            if (done == 0) break;
            theirs.insert(theirs.end(), out.begin(), out.begin() + long(done));
          }
        }
      }
      soxr_delete(s);
    }
    soxr_cpu = bench::thread_cpu() - t;

    // Above 1 means ours used less CPU than soxr: 0.5 s for ours against 1.0 s for soxr gives 2.0.
    speed.push_back(soxr_cpu / ours_cpu);
    std::printf("  round %d: ours %.3f s CPU, soxr HQ %.3f s CPU\n", round + 1, ours_cpu, soxr_cpu);
  }

  // Deviation from the exact formula over the first 20 s (every frame).
  const std::size_t check = std::min<std::size_t>(ours.size(), 20 * 48000);
  double worst = 0;
  for (std::size_t k = 0; k < check; ++k) worst = std::max(worst, std::fabs(double(ours[k]) - exact_frame(x, k)));

  std::printf("resample 44100 -> 48000 mono, %.0f s of audio in 10 ms packets, %d rounds\n", seconds, rounds);
  std::printf("  frames: ours %zu, soxr HQ %zu\n", ours.size(), theirs.size());
  bench::ratio_row("speed ratio ours / soxr HQ", speed, 1.0, false, ">= 1");
  std::printf("  largest deviation from the exact f64 formula (first %zu frames): %.3g   goal <= 1e-6  %s\n", check,
              worst, worst <= 1e-6 ? "[met]" : "[short]");
  return 0;
}
