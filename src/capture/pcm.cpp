/*
 * Turns interleaved 16-bit or float capture packets into one mono float per frame, and measures a
 * packet's RMS level. With no channels or no data, the output is zeros for the frame count. Each
 * converter clears and refills the caller's vector, so one buffer can be reused for every packet.
 */
#include "capture/pcm.h"

#include <cmath>
#include <cstring>

#include "platform/codec.h"

namespace zelqo_desktop_lib::capture::pcm {

void pcm16_to_mono(const std::byte* data, std::size_t frames, std::uint32_t channels, std::vector<float>& out) {
  out.clear();
  if (channels == 0 || data == nullptr) {
    out.assign(frames, 0.0f);
    return;
  }
  out.reserve(frames);
  // One multiply does both the channel mean and the 16-bit scaling; two channels at 32767 each sum
  // to 65534, times 1/65536 gives ≈ 0.99997.
  const float factor = 1.0f / (static_cast<float>(channels) * 32768.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::byte* p = data + (f * channels + c) * 2;
      // Little-endian, read bytewise: packet buffers carry no alignment promise.
      auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0]) |
                                         static_cast<std::uint16_t>(static_cast<std::uint16_t>(p[1]) << 8));
      sum += static_cast<float>(v);
    }
    out.push_back(sum * factor);
  }
}

void float_to_mono(const std::byte* data, std::size_t frames, std::uint32_t channels, std::vector<float>& out) {
  out.clear();
  if (channels == 0 || data == nullptr) {
    out.assign(frames, 0.0f);
    return;
  }
  // The bytes are copied into a float vector before the downmix, because a packet buffer carries
  // no alignment promise for floats.
  std::vector<float> interleaved(frames * channels);
  std::memcpy(interleaved.data(), data, interleaved.size() * sizeof(float));
  platform::audio::downmix_to_mono(interleaved, channels, 1.0f / static_cast<float>(channels), out);
}

void silence(std::size_t frames, std::vector<float>& out) { out.assign(frames, 0.0f); }

float packet_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace zelqo_desktop_lib::capture::pcm
