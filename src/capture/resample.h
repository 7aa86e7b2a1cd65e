// Windowed-sinc conversion of one mono stream to 48 kHz: a Hann window over ±half_width input
// samples, cutoff 0.97 of the lower Nyquist rate, sums in f64.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zelqo_desktop_lib::capture::resample {

inline constexpr double kOutputRate = 48000.0;

// A stream within half a hertz of 48 kHz is written as it comes.
inline bool needs_resampling(double input_rate) { return std::fabs(input_rate - kOutputRate) > 0.5; }

class Resampler {
 public:
  explicit Resampler(double input_rate);

  double step() const { return step_; }            // input samples per output frame
  double cutoff() const { return cutoff_; }        // fraction of the input Nyquist band
  double half_width() const { return half_width_; }  // in input samples
  // Position of the next output frame in the history.
  double position() const;
  std::size_t history_size() const { return history_.size(); }
  // Whether the weights come from the per-phase table (integer input rates).
  bool uses_phase_table() const { return !table_.empty(); }

  // Appends input samples to the history.
  void push(const float* samples, std::size_t n);
  // Produces output frames into `out` (appended) while limit (a whole sample count) > position
  // and the whole window lies inside the history, then drops the consumed front of the history.
  void process(std::vector<float>& out, double limit = std::numeric_limits<double>::infinity());
  // Produces every frame whose position lies before the end of the real input, then resets.
  void flush(std::vector<float>& out);
  // History back to ceil(half_width) zeros with the position on its end.
  void reset();

 private:
  double frame_at(double p, std::size_t j0, std::size_t j1) const;
  void build_table(std::uint64_t step_num, std::uint64_t den);

  struct Rotations {
    double ca, sa, cb, sb, ca2, sa2, cb2, sb2;
  };

  double step_;
  double cutoff_;
  double half_width_;
  std::size_t lead_;  // ceil(half_width)
  std::vector<double> history_;
  Rotations rot_{};
  mutable std::vector<double> scratch_;  // per-frame sines and window values

  // Without a table the position is an f64 as such.
  double position_ = 0.0;

  // With a table the position is exact: whole_ + num_ / den_, advanced by step_num_ / den_.
  std::uint64_t den_ = 0;
  std::uint64_t step_num_ = 0;
  std::int64_t whole_ = 0;
  std::uint64_t num_ = 0;
  std::int64_t width_num_ = 0;        // half_width * den_
  std::size_t taps_ = 0;              // table row width
  // Row i of the table serves frame i of each cycle of den_ frames (step_num_ input samples).
  std::vector<double> table_;           // den_ rows of normalised weights
  std::vector<std::int64_t> first_;     // per row: first tap relative to the cycle's start
  std::vector<std::int32_t> count_;     // per row: taps in use
  std::vector<std::int64_t> whole_of_;  // per row: floor(i * step_num_ / den_)
  std::vector<std::uint32_t> phase_;    // per row: i * step_num_ mod den_
  std::vector<std::uint32_t> row_of_;   // per phase: its row
  std::vector<std::int32_t> drop_;      // per phase: floor(frac - half_width)
};

// The formula term by term, as a reference: one output frame at position p of `history`.
double reference_frame(const std::vector<float>& history, double p, double step);

}  // namespace zelqo_desktop_lib::capture::resample
