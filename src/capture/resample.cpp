#include "capture/resample.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>
#include <numeric>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zelqo_desktop_lib::capture::resample {
namespace {

constexpr double kPi = std::numbers::pi;

// The Hann-windowed sinc weight at distance d (input samples) from the output position.
double exact_weight(double d, double cutoff, double half_width) {
  const double x = d * cutoff * kPi;
  const double s = std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
  return (std::cos(d * kPi / half_width) + 1.0) * 0.5 * s;
}

// Taylor series for small angles (|v| <= 0.25): far below 1e-16 error at degree 14/15.
double cos_small(double v) {
  const double z = v * v;
  double r = -1.0 / 87178291200.0;  // -1/14!
  r = r * z + 1.0 / 479001600.0;
  r = r * z - 1.0 / 3628800.0;
  r = r * z + 1.0 / 40320.0;
  r = r * z - 1.0 / 720.0;
  r = r * z + 1.0 / 24.0;
  r = r * z - 0.5;
  return r * z + 1.0;
}

double sin_small(double v) {
  const double z = v * v;
  double r = -1.0 / 1307674368000.0;  // -1/15!
  r = r * z + 1.0 / 6227020800.0;
  r = r * z - 1.0 / 39916800.0;
  r = r * z + 1.0 / 362880.0;
  r = r * z - 1.0 / 5040.0;
  r = r * z + 1.0 / 120.0;
  r = r * z - 1.0 / 6.0;
  return (r * z + 1.0) * v;
}

// Frames from the per-phase table. Each is a sum of x[i] * w[i] over f64 history and weights
// (each sample is converted once, not once per tap). Tap i of every whole block of kLanes goes
// to lane i % kLanes so that the products pipeline, and the rest is summed in order. Both
// instruction sets keep that layout and reduce the lanes in the same order, so the output does
// not depend on the CPU.
constexpr int kLanes = 16;

using F64x2 = double __attribute__((vector_size(16)));

struct TableRun {
  float* out;
  std::int64_t frames;
  const double* history;
  const double* table;
  std::size_t taps;            // row width
  const std::int64_t* first;   // per row: first tap relative to the cycle's start
  const std::int32_t* count;   // per row: taps in use
  std::size_t rows;
  std::size_t row;             // the first frame's
  std::int64_t cycle;          // the first frame's cycle start in the history
  std::int64_t cycle_step;     // input samples per cycle
};

// acc += x[0..] * w[0..], one vector's width (no vector is passed by value: the four-wide one
// would change the call's ABI where AVX is off).
template <class V>
[[gnu::always_inline]] inline void madd(V& acc, const double* x, const double* w) {
  V a, b;
  std::memcpy(&a, x, sizeof a);
  std::memcpy(&b, w, sizeof b);
  acc += a * b;
}

[[gnu::always_inline]] inline double dot_tail(const double* x, const double* w, std::int32_t i,
                                              std::int32_t n) {
  double tail = 0.0;
  for (; i < n; ++i) tail += x[i] * w[i];
  return tail;
}

// Sixteen lanes as eight pairs; the pairs are reduced as the four-wide path reduces its halves.
[[gnu::always_inline]] inline double dot2(const double* x, const double* w, std::int32_t n) {
  F64x2 a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
  std::int32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    madd(a0, x + i, w + i);
    madd(a1, x + i + 2, w + i + 2);
    madd(a2, x + i + 4, w + i + 4);
    madd(a3, x + i + 6, w + i + 6);
    madd(a4, x + i + 8, w + i + 8);
    madd(a5, x + i + 10, w + i + 10);
    madd(a6, x + i + 12, w + i + 12);
    madd(a7, x + i + 14, w + i + 14);
  }
  // Lanes 0-3 with 8-11 and 4-7 with 12-15, then those halves, then their pairs.
  const F64x2 lo = (a0 + a4) + (a2 + a6), hi = (a1 + a5) + (a3 + a7);
  const F64x2 t = lo + hi;
  return (t[0] + t[1]) + dot_tail(x, w, i, n);
}

template <double (*Dot)(const double*, const double*, std::int32_t)>
[[gnu::always_inline]] inline void run_table(const TableRun& r) {
  std::size_t row = r.row;
  std::int64_t cycle = r.cycle;
  const double* w = r.table + row * r.taps;
  for (std::int64_t f = 0; f < r.frames; ++f) {
    r.out[f] = static_cast<float>(Dot(r.history + cycle + r.first[row], w, r.count[row]));
    w += r.taps;
    if (++row == r.rows) {
      row = 0;
      w = r.table;
      cycle += r.cycle_step;
    }
  }
}

void run_table_sse2(const TableRun& r) { run_table<dot2>(r); }

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ZELQO_RESAMPLE_AVX2 1
// The build targets the x86-64 baseline; on a CPU with AVX2 the same lanes run four wide. Chosen
// at run time, not by ifunc clones, which not every toolchain for this target has.
using F64x4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline double dot4(const double* x, const double* w, std::int32_t n) {
  F64x4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
  std::int32_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    madd(a0, x + i, w + i);
    madd(a1, x + i + 4, w + i + 4);
    madd(a2, x + i + 8, w + i + 8);
    madd(a3, x + i + 12, w + i + 12);
  }
  const F64x4 q = (a0 + a2) + (a1 + a3);
  const F64x2 t = F64x2{q[0], q[1]} + F64x2{q[2], q[3]};
  return (t[0] + t[1]) + dot_tail(x, w, i, n);
}

[[gnu::target("avx2")]] void run_table_avx2(const TableRun& r) { run_table<dot4>(r); }
#endif

using RunTable = void (*)(const TableRun&);

RunTable run_table_for_cpu() {
#ifdef ZELQO_RESAMPLE_AVX2
  static const RunTable f = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? run_table_avx2 : run_table_sse2;
  }();
  return f;
#else
  return run_table_sse2;
#endif
}

}  // namespace

Resampler::Resampler(double input_rate)
    : step_(input_rate / kOutputRate),
      cutoff_(0.97 * std::min(1.0, 1.0 / step_)),
      half_width_(16.0 * std::max(1.0, step_)),
      lead_(static_cast<std::size_t>(std::ceil(half_width_))) {
  const double a = cutoff_ * kPi, b = kPi / half_width_;
  rot_ = {std::cos(a), std::sin(a), std::cos(b), std::sin(b),
          std::cos(2 * a), std::sin(2 * a), std::cos(2 * b), std::sin(2 * b)};
  // Room for the widest window (2 * ceil(w) + 1 taps, rounded up to even) twice.
  scratch_.assign(2 * (2 * lead_ + 4), 0.0);
  // Integer rates give a rational step, so the fractional positions cycle through den phases
  // whose weights can be computed once, from the formula itself.
  if (input_rate >= 1.0 && input_rate <= 1e7 && input_rate == std::floor(input_rate)) {
    const auto r = static_cast<std::uint64_t>(input_rate);
    const std::uint64_t g = std::gcd(r, std::uint64_t{48000});
    const std::uint64_t den = 48000 / g;
    const std::size_t row = 2 * lead_ + 2;
    if (den <= 4800 && den * row <= (std::size_t{1} << 22)) build_table(r / g, den);
  }
  reset();
}

namespace {
// Floor and ceiling of a / b for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }
}  // namespace

void Resampler::build_table(std::uint64_t step_num, std::uint64_t den) {
  den_ = den;
  step_num_ = step_num;
  // half_width = 16 * max(1, step) is a multiple of 1/den as well, so the window's edges
  // (which taps, when the window fits) are decided exactly.
  width_num_ = static_cast<std::int64_t>(16 * std::max(step_num, den));
  taps_ = 2 * lead_ + 2;
  table_.assign(den * taps_, 0.0);
  first_.resize(den);
  count_.resize(den);
  whole_of_.resize(den);
  phase_.resize(den);
  row_of_.resize(den);
  drop_.resize(den);
  const auto d = static_cast<std::int64_t>(den);
  // Successive frames step through the phases as i * step_num mod den (step_num and den are
  // coprime, so all of them), so the rows are kept in that order and are read front to back.
  for (std::uint64_t i = 0; i < den; ++i) {
    const std::uint64_t k = (i * step_num) % den;
    const auto kk = static_cast<std::int64_t>(k);
    const double f = static_cast<double>(k) / static_cast<double>(den);
    const auto lo = static_cast<std::int32_t>(ceil_div(kk - width_num_, d));
    const auto hi = static_cast<std::int32_t>(floor_div(kk + width_num_, d));
    phase_[i] = static_cast<std::uint32_t>(k);
    whole_of_[i] = static_cast<std::int64_t>((i * step_num) / den);
    first_[i] = whole_of_[i] + lo;
    count_[i] = hi - lo + 1;
    row_of_[k] = static_cast<std::uint32_t>(i);
    drop_[k] = static_cast<std::int32_t>(floor_div(kk - width_num_, d));
    double* w = &table_[i * taps_];
    double sum = 0.0;
    for (std::int32_t m = lo; m <= hi; ++m) {
      w[m - lo] = exact_weight(static_cast<double>(m) - f, cutoff_, half_width_);
      sum += w[m - lo];
    }
    for (std::int32_t j = 0; j < count_[i]; ++j) w[j] /= sum;
  }
}

double Resampler::position() const {
  if (table_.empty()) return position_;
  return static_cast<double>(whole_) + static_cast<double>(num_) / static_cast<double>(den_);
}

void Resampler::reset() {
  history_.assign(lead_, 0.0);
  position_ = static_cast<double>(lead_);
  whole_ = static_cast<std::int64_t>(lead_);
  num_ = 0;
}

void Resampler::push(const float* samples, std::size_t n) {
  const std::size_t at = history_.size();
  history_.resize(at + n);
  double* h = history_.data() + at;
  std::size_t i = 0;
#ifdef __SSE2__
  // Four samples a step: the compiler's own loop widens them one at a time.
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(samples + i);
    _mm_storeu_pd(h + i, _mm_cvtps_pd(v));
    _mm_storeu_pd(h + i + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
  }
#endif
  for (; i < n; ++i) h[i] = samples[i];
}

double Resampler::frame_at(double p, std::size_t j0, std::size_t j1) const {
  // One sine and one cosine per frame; the taps follow by rotation, in two interleaved chains
  // (even and odd taps) so that the recurrences do not serialise on each other.
  const double a = cutoff_ * kPi;
  const double b = kPi / half_width_;
  const double d0 = static_cast<double>(j0) - p;
  double s_e = std::sin(d0 * a);
  double c_e = std::cos(d0 * a);
  // The window's angle starts within [-pi, -pi + pi/w): its offset from -pi is small.
  const double v = d0 * b + kPi;
  double sw_e, cw_e;
  if (v >= -0.25 && v <= 0.25) {
    sw_e = -sin_small(v);
    cw_e = -cos_small(v);
  } else {
    sw_e = std::sin(d0 * b);
    cw_e = std::cos(d0 * b);
  }
  double s_o = s_e * rot_.ca + c_e * rot_.sa;
  double c_o = c_e * rot_.ca - s_e * rot_.sa;
  double sw_o = sw_e * rot_.cb + cw_e * rot_.sb;
  double cw_o = cw_e * rot_.cb - sw_e * rot_.sb;
  const std::size_t n = j1 - j0 + 1;
  double* sines = scratch_.data();
  double* window = scratch_.data() + scratch_.size() / 2;
  for (std::size_t k = 0; k < n; k += 2) {
    sines[k] = s_e;
    window[k] = cw_e;
    sines[k + 1] = s_o;
    window[k + 1] = cw_o;
    double t = s_e * rot_.ca2 + c_e * rot_.sa2;
    c_e = c_e * rot_.ca2 - s_e * rot_.sa2;
    s_e = t;
    t = s_o * rot_.ca2 + c_o * rot_.sa2;
    c_o = c_o * rot_.ca2 - s_o * rot_.sa2;
    s_o = t;
    t = sw_e * rot_.cb2 + cw_e * rot_.sb2;
    cw_e = cw_e * rot_.cb2 - sw_e * rot_.sb2;
    sw_e = t;
    t = sw_o * rot_.cb2 + cw_o * rot_.sb2;
    cw_o = cw_o * rot_.cb2 - sw_o * rot_.sb2;
    sw_o = t;
  }
  const double* h = history_.data() + j0;
  // Weights in place, then the sums with four accumulators each (no serial add chain).
  for (std::size_t k = 0; k < n; ++k) {
    const double x = (static_cast<double>(j0 + k) - p) * cutoff_ * kPi;
    const double sinc = std::fabs(x) < 1e-9 ? 1.0 : sines[k] / x;
    window[k] = (window[k] + 1.0) * 0.5 * sinc;
  }
  double acc[4] = {0, 0, 0, 0}, wsum[4] = {0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 3 < n; k += 4)
    for (std::size_t u = 0; u < 4; ++u) {
      acc[u] += h[k + u] * window[k + u];
      wsum[u] += window[k + u];
    }
  for (; k < n; ++k) {
    acc[0] += h[k] * window[k];
    wsum[0] += window[k];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) / ((wsum[0] + wsum[1]) + (wsum[2] + wsum[3]));
}

void Resampler::process(std::vector<float>& out, double limit) {
  const std::size_t L = history_.size();
  const double w = half_width_;
  if (!table_.empty()) {
    const auto d = static_cast<std::int64_t>(den_);
    const auto s = static_cast<std::int64_t>(step_num_);
    // Frames are due while their position (in 1/den) lies before the limit, a whole sample count
    // or none, and their window ends inside the history; counted up front.
    const std::int64_t pn = whole_ * d + static_cast<std::int64_t>(num_);
    std::int64_t bound = static_cast<std::int64_t>(L) * d - width_num_;
    if (std::isfinite(limit)) bound = std::min(bound, static_cast<std::int64_t>(limit) * d);
    const std::int64_t frames = bound > pn ? (bound - pn + s - 1) / s : 0;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(frames));
    float* o = out.data() + at;
    // Positions as a cycle start plus the row's offset within the cycle.
    std::size_t i = row_of_[num_];
    std::int64_t cycle = whole_ - whole_of_[i];
    std::int64_t f = 0;
    // Windows only move right, so only leading frames can start before the history.
    for (; f < frames && cycle + first_[i] < 0; ++f) {
      // Only a history shorter than its lead could get here; fall back to the plain sum.
      const double p = static_cast<double>(cycle + whole_of_[i]) +
                       static_cast<double>(phase_[i]) / static_cast<double>(den_);
      const auto lo = static_cast<std::size_t>(std::max<double>(std::ceil(p - w), 0.0));
      const auto hi = std::min(static_cast<std::size_t>(std::floor(p + w)), L - 1);
      o[f] = static_cast<float>(frame_at(p, lo, hi));
      if (++i == den_) {
        i = 0;
        cycle += s;
      }
    }
    if (f < frames) {
      run_table_for_cpu()({o + f, frames - f, history_.data(), table_.data(), taps_, first_.data(),
                           count_.data(), den_, i, cycle, s});
      const auto end = i + static_cast<std::size_t>(frames - f);
      cycle += static_cast<std::int64_t>(end / den_) * s;
      i = end % den_;
    }
    whole_ = cycle + whole_of_[i];
    num_ = phase_[i];
    const std::int64_t fl = whole_ + drop_[num_];
    const auto c = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(L), std::max<std::int64_t>(fl, 0)));
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(c));
    whole_ -= static_cast<std::int64_t>(c);
    return;
  }
  double p = position_;
  while (limit > p && static_cast<double>(L) > p + w) {
    const auto j0 = static_cast<std::size_t>(std::max(std::ceil(p - w), 0.0));
    const auto j1 = std::min(static_cast<std::size_t>(std::floor(p + w)), L - 1);
    out.push_back(static_cast<float>(frame_at(p, j0, j1)));
    p += step_;
  }
  const auto c = static_cast<std::size_t>(
      std::min(static_cast<double>(L), std::max(std::floor(p - w), 0.0)));
  history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(c));
  position_ = p - static_cast<double>(c);
}

void Resampler::flush(std::vector<float>& out) {
  const std::size_t L = history_.size();
  history_.insert(history_.end(), lead_ + 2, 0.0);
  process(out, static_cast<double>(L));
  reset();
}

double reference_frame(const std::vector<float>& history, double p, double step) {
  const double cutoff = 0.97 * std::min(1.0, 1.0 / step);
  const double w = 16.0 * std::max(1.0, step);
  const double L = static_cast<double>(history.size());
  const auto j0 = static_cast<std::int64_t>(std::max(std::ceil(p - w), 0.0));
  const auto j1 = static_cast<std::int64_t>(std::min(std::floor(p + w), L - 1.0));
  double acc = 0.0, wsum = 0.0;
  for (std::int64_t j = j0; j <= j1; ++j) {
    const double weight = exact_weight(static_cast<double>(j) - p, cutoff, w);
    acc += static_cast<double>(history[static_cast<std::size_t>(j)]) * weight;
    wsum += weight;
  }
  return acc / wsum;
}

}  // namespace zelqo_desktop_lib::capture::resample
