// Conversion of captured interleaved packets to the pipeline's mono float samples (the mean of
// the channels, full scale ±1.0), and the packet level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelqo_desktop_lib::capture::pcm {

// 16-bit little-endian interleaved frames: each frame's values summed and multiplied by
// 1 / (channels × 32768). Replaces the contents of `out` with `frames` samples.
void pcm16_to_mono(const std::byte* data, std::size_t frames, std::uint32_t channels, std::vector<float>& out);

// 32-bit float interleaved frames: each frame's values summed and multiplied by 1 / channels.
// Replaces the contents of `out` with `frames` samples.
void float_to_mono(const std::byte* data, std::size_t frames, std::uint32_t channels, std::vector<float>& out);

// A packet the device flagged silent (or gave no data for): `frames` zeros.
void silence(std::size_t frames, std::vector<float>& out);

// sqrt(Σ x² / n) in single precision; 0 for an empty packet.
float packet_rms(std::span<const float> samples);

}  // namespace zelqo_desktop_lib::capture::pcm
