// The windowed-sinc resampler against a term-by-term evaluation of its formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "capture/resample.h"

namespace zelqo_desktop_lib::capture::resample {
namespace {

// The algorithm written out literally, exact weights per tap. For integer rates positions are
// kept in units of 1/48000 sample, so whole-sample ties (window edge on the history's end) are
// decided exactly, as the resampler does; otherwise the position is an accumulated f64.
struct LiteralResampler {
  // step is input samples per output frame. The half width is 16 samples, widened by step when
  // step exceeds 1: 96000 Hz gives step 2 and width 32.
  explicit LiteralResampler(double r) : rate(r), step(r / 48000.0) {
    w = 16.0 * std::max(1.0, step);
    // Whole-number rates use exact integer positions in units of 1/48000 sample. w_num is the half
    // width in those units, 16*max(48000, r), e.g. 16*96000 for 96000 Hz.
    integral = r == std::floor(r);
    w_num = 16 * std::max<std::int64_t>(48000, std::int64_t(r));
    reset();
  }
  // History starts as ceil(w) zeros with the position at their end, so the first output frame
  // centres on the first real sample.
  void reset() {
    history.assign(static_cast<std::size_t>(std::ceil(w)), 0.0f);
    p = std::ceil(w);
    p_num = std::int64_t(std::ceil(w)) * 48000;
  }
  // C++ division truncates toward zero; this rounds down instead, so floor_div(-1, 48000) is -1,
  // not 0.
  static std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && a < 0) ? 1 : 0);
  }
  // Emits frames while the position is below limit and the window's right edge stays strictly
  // inside the history. It then drops the samples no later window can reach and shifts the
  // position back by the same amount.
  void process(std::vector<float>& out, double limit) {
    const double L = static_cast<double>(history.size());
    const auto Ln = std::int64_t(history.size()) * 48000;
    for (;;) {
      if (integral) {
        // Strict comparisons on integers make a tie (the window edge exactly on the history's end)
        // stop output, as in the resampler.
        if ((std::isfinite(limit) && !(std::int64_t(limit) * 48000 > p_num)) || !(Ln > p_num + w_num)) break;
      } else if (!(limit > p && L > p + w)) {
        break;
      }
      // The integer position is converted to samples only to compute the frame's weights.
      const double q = integral ? double(p_num) / 48000.0 : p;
      out.push_back(static_cast<float>(reference_frame(history, q, step)));
      p += step;
      p_num += std::int64_t(rate);
    }
    // c is clamped to [0, L], so a position still near the start drops nothing and a position past
    // the end cannot erase beyond the history.
    const auto c = integral ? static_cast<std::size_t>(std::min<std::int64_t>(
                                  std::int64_t(L), std::max<std::int64_t>(floor_div(p_num - w_num, 48000), 0)))
                            : static_cast<std::size_t>(std::min(L, std::max(std::floor(p - w), 0.0)));
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(c));
    p -= static_cast<double>(c);
    p_num -= std::int64_t(c) * 48000;
  }
  // Pushes pass an infinite limit, so only the window edge stops output.
  void push(const float* x, std::size_t n, std::vector<float>& out) {
    history.insert(history.end(), x, x + n);
    process(out, std::numeric_limits<double>::infinity());
  }
  // Pads ceil(w)+2 zeros so the last windows can close, limits output to positions before the old
  // end, then resets for a fresh stream.
  void flush(std::vector<float>& out) {
    const double L = static_cast<double>(history.size());
    history.insert(history.end(), static_cast<std::size_t>(std::ceil(w)) + 2, 0.0f);
    process(out, L);
    reset();
  }
  double rate, step, w, p = 0;
  bool integral = false;
  std::int64_t w_num = 0, p_num = 0;
  std::vector<float> history;
};

// A 997 Hz tone, a 15000 Hz tone and uniform noise; the fixed seed keeps every run identical.
std::vector<float> test_signal(std::size_t n, double rate, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 997.0 * double(i) / rate) +
                              0.2 * std::sin(2 * M_PI * 15000.0 * double(i) / rate)) +
           noise(rng);
  return x;
}

// Expected constants for one input rate, and whether the resampler should use its phase table.
struct RateCase {
  double rate;
  double step, cutoff, half_width;
  bool table;
};

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(ResamplerRates, Constants) {
  const auto& c = GetParam();
  Resampler r(c.rate);
  EXPECT_DOUBLE_EQ(r.step(), c.step);
  EXPECT_DOUBLE_EQ(r.cutoff(), c.cutoff);
  EXPECT_DOUBLE_EQ(r.half_width(), c.half_width);
  EXPECT_EQ(r.uses_phase_table(), c.table);
  // A new resampler holds ceil(half_width) zeros and points at their end.
  EXPECT_EQ(r.history_size(), static_cast<std::size_t>(std::ceil(c.half_width)));
  EXPECT_DOUBLE_EQ(r.position(), std::ceil(c.half_width));
}

// Feeds 1.5 s of signal in random packets of 1 to 900 samples. Output counts are compared after
// every packet, with one flush past the midpoint. All frames must agree within 1e-6.
TEST_P(ResamplerRates, MatchesTheFormulaAcrossPacketsAndFlush) {
  const auto& c = GetParam();
  const std::size_t n = static_cast<std::size_t>(c.rate * 1.5);
  const auto x = test_signal(n, c.rate, 7);
  Resampler fast(c.rate);
  LiteralResampler slow(c.rate);
  std::vector<float> a, b;
  // Uneven packet sizes, with a flush in the middle like a stream cut.
  std::mt19937 rng(3);
  std::size_t i = 0;
  bool flushed = false;
  while (i < n) {
    const std::size_t k = std::min<std::size_t>(n - i, 1 + rng() % 900);
    fast.push(x.data() + i, k);
    fast.process(a);
    slow.push(x.data() + i, k, b);
    ASSERT_EQ(a.size(), b.size()) << "after input " << i;
    i += k;
    if (!flushed && i > n / 2) {
      fast.flush(a);
      slow.flush(b);
      flushed = true;
    }
  }
  fast.flush(a);
  slow.flush(b);
  ASSERT_EQ(a.size(), b.size());
  double worst = 0;
  for (std::size_t j = 0; j < a.size(); ++j) worst = std::max(worst, std::fabs(double(a[j]) - b[j]));
  EXPECT_LT(worst, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ResamplerRates,
    ::testing::Values(RateCase{44100, 0.91875, 0.97, 16, true}, RateCase{96000, 2.0, 0.485, 32, true},
                      RateCase{16000, 1.0 / 3.0, 0.97, 16, true},
                      RateCase{88200, 1.8375, 0.97 / 1.8375, 16 * 1.8375, true},
                      RateCase{48000.6, 48000.6 / 48000, 0.97 / (48000.6 / 48000), 16 * (48000.6 / 48000), false},
                      RateCase{44100.5, 44100.5 / 48000, 0.97, 16, false}),
    [](const auto& info) {
      // to_string prints six decimals and dots become '_', e.g. "r44100_000000".
      std::string s = std::to_string(info.param.rate);
      std::replace(s.begin(), s.end(), '.', '_');
      return "r" + s;
    });

// At step 0.91875, 44100 input samples make 44100/0.91875 = 48000 frames once flush releases the
// lagging tail.
TEST(Resampler, OneSecondAt44100GivesOneSecondAt48000AfterFlush) {
  Resampler r(44100);
  std::vector<float> x(44100, 0.25f), out;
  r.push(x.data(), x.size());
  r.process(out);
  EXPECT_LT(out.size(), 48000u);  // output lags input by about the half width
  r.flush(out);
  EXPECT_EQ(out.size(), 48000u);
  // Steady DC passes unchanged; the first frame falls on the first real sample.
  EXPECT_NEAR(out[24000], 0.25f, 1e-6);
  // flush resets, leaving ceil(16) = 16 zeros of history.
  EXPECT_EQ(r.history_size(), 16u);
}

// For up-sampling, down-sampling and a rate that is not a whole number alike, an impulse at sample
// 0 peaks at frame 0, so no extra delay is added.
TEST(Resampler, ImpulseLandsOnFrameZero) {
  for (double rate : {44100.0, 96000.0, 47000.25}) {
    Resampler r(rate);
    std::vector<float> x(4000, 0.0f), out;
    x[0] = 1.0f;
    r.push(x.data(), x.size());
    r.flush(out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), 0) << rate;
  }
}

}  // namespace
}  // namespace zelqo_desktop_lib::capture::resample
