// Packet conversion, level meters and the pure device rules of the capture side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/meter.h"
#include "capture/pcm.h"
#include "capture/source_thread.h"
#include "platform/audio.h"
#include "platform/linux/pulse/devices.h"
#include "platform/linux/pulse/record_stream.h"

namespace capture = zelqo_desktop_lib::capture;
namespace pcm = zelqo_desktop_lib::capture::pcm;
namespace audio = zelqo_desktop_lib::platform::audio;
namespace pulse = zelqo_desktop_lib::platform::audio::pulse;

namespace {

template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& v) {
  std::vector<std::byte> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace

TEST(Pcm, Sixteen_bit_frames_become_the_mean_of_their_channels) {
  std::vector<float> out;
  auto stereo = bytes_of(std::vector<std::int16_t>{32767, -32768, 16384, 16384, 0, -1});
  // Each output sample is the frame's channel sum over the channel count, divided by 32768.
  // Example: (16384 + 16384) / 2 / 32768 = 0.5, and (32767 - 32768) / 2 / 32768 = -1/65536.
  pcm::pcm16_to_mono(stereo.data(), 3, 2, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0], (32767.0f - 32768.0f) / 65536.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);
  EXPECT_FLOAT_EQ(out[2], -1.0f / 65536.0f);

  auto mono = bytes_of(std::vector<std::int16_t>{-32768, 32767});
  // Reusing out shows the buffer's earlier contents are discarded.
  pcm::pcm16_to_mono(mono.data(), 2, 1, out);
  ASSERT_EQ(out.size(), 2u) << "the buffer is replaced, not appended to";
  EXPECT_FLOAT_EQ(out[0], -1.0f);
  EXPECT_FLOAT_EQ(out[1], 32767.0f / 32768.0f);
}

TEST(Pcm, Sixteen_bit_reads_unaligned_little_endian_data) {
  // One leading byte puts the samples at an odd address, so the decoder must read unaligned data.
  // The low byte comes first.
  std::vector<std::byte> raw(1 + 4);
  raw[1] = std::byte{0x00};
  raw[2] = std::byte{0x40};  // 0x4000 = 16384
  raw[3] = std::byte{0x00};
  raw[4] = std::byte{0xC0};  // 0xC000 = -16384
  std::vector<float> out;
  pcm::pcm16_to_mono(raw.data() + 1, 2, 1, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], -0.5f);
}

TEST(Pcm, Float_frames_become_the_mean_of_their_channels) {
  std::vector<float> out;
  auto six = bytes_of(std::vector<float>{1, 1, 1, 1, 1, 1, -0.5f, 0.5f, 0, 0, 0.3f, 0.3f});
  // Two frames of six channels. The second frame averages to (-0.5 + 0.5 + 0 + 0 + 0.3 + 0.3) / 6
  // = 0.1.
  pcm::float_to_mono(six.data(), 2, 6, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 0.1f);
}

TEST(Pcm, SilenceAndLevel) {
  std::vector<float> out = {1, 2, 3};
  // silence replaces the contents with exactly n zeros: three values become five zeros.
  pcm::silence(5, out);
  EXPECT_EQ(out, std::vector<float>(5, 0.0f));
  EXPECT_EQ(pcm::packet_rms({}), 0.0f);
  std::vector<float> square = {0.5f, -0.5f, 0.5f, -0.5f};
  EXPECT_FLOAT_EQ(pcm::packet_rms(square), 0.5f);
  std::vector<float> ramp = {3.0f, 4.0f};
  // RMS is the square root of the mean square: (9 + 16) / 2 = 12.5.
  EXPECT_FLOAT_EQ(pcm::packet_rms(ramp), std::sqrt(12.5f));
}

struct DbCase {
  float level;
  double dbfs;
};

class MeterDbfs : public ::testing::TestWithParam<DbCase> {};

TEST_P(MeterDbfs, LevelReadsAsDbfs) {
  capture::LevelMeter m;
  // A zero-length packet stamped at time 100 and read at that same time, so freshness and decay do
  // not affect the table.
  capture::meter_update(m, GetParam().level, 0.0, 100.0);
  EXPECT_NEAR(capture::meter_level_dbfs(m, 100.0), GetParam().dbfs, 1e-4);
}

// Levels above 1 read as 0 dBFS, and levels below -160 dBFS, including 0, read as -160. Example:
// 1e-9 would be -180 dBFS and reads as -160.
INSTANTIATE_TEST_SUITE_P(Table, MeterDbfs,
                         ::testing::Values(DbCase{1.0f, 0.0}, DbCase{0.001f, -60.0},
                                           DbCase{1e-9f, -160.0}, DbCase{2.0f, 0.0}, DbCase{0.0f, -160.0},
                                           DbCase{0.5f, 20.0 * std::log10(0.5)}));

TEST(Meter, FreshnessAndReset) {
  capture::LevelMeter m;
  EXPECT_EQ(capture::meter_level_dbfs(m, 0.0), -160.0) << "no stamp yet";
  capture::meter_update(m, 0.1f, 0.01, 10.0);
  // A 0.1 level reads as -20 dBFS. The read stays fresh up to 0.5 s after the stamp, inclusive,
  // and at 10.501 s it reads as -160.
  EXPECT_NEAR(capture::meter_level_dbfs(m, 10.5), -20.0, 1e-4) << "exactly 0.5 s old is fresh";
  EXPECT_EQ(capture::meter_level_dbfs(m, 10.501), -160.0);
  // Reset clears both the level and the stamp.
  capture::meter_reset(m);
  auto r = m.read();
  EXPECT_EQ(r.level, 0.0f);
  EXPECT_FALSE(r.stamp);
  EXPECT_EQ(capture::meter_level_dbfs(m, 10.0), -160.0);
}

TEST(Meter, LevelDecaysWithThePacketDuration) {
  capture::LevelMeter m;
  // The held level of 1.0 decays over the 0.3 s second packet to e^-1, about 0.368, which is still
  // above that packet's 0.1.
  capture::meter_update(m, 1.0f, 0.01, 1.0);
  capture::meter_update(m, 0.1f, 0.3, 1.3);
  EXPECT_NEAR(m.read().level, std::exp(-1.0), 1e-6) << "decayed level beats the quieter packet";
  capture::meter_update(m, 0.9f, 0.01, 1.31);
  EXPECT_FLOAT_EQ(m.read().level, 0.9f) << "a louder packet takes over";
  capture::meter_update(m, 0.0f, -5.0, 1.32);
  EXPECT_FLOAT_EQ(m.read().level, 0.9f) << "a negative duration does not grow the level";
  // A silent packet still moves the stamp.
  EXPECT_EQ(*m.read().stamp, 1.32);
  // A NaN level must not become the held level.
  capture::meter_update(m, std::numeric_limits<float>::quiet_NaN(), 0.01, 1.33);
  EXPECT_FALSE(std::isnan(m.read().level));
  // An infinite level stays infinite; the zero-duration packet after it does not decay it, and it
  // reads as 0 dBFS.
  capture::meter_update(m, std::numeric_limits<float>::infinity(), 0.01, 1.34);
  capture::meter_update(m, 0.5f, 0.0, 1.35);  // inf × 1 stays inf, never NaN
  EXPECT_EQ(capture::meter_level_dbfs(m, 1.35), 0.0);
}

TEST(Meter, MarkRecordingStarted) {
  capture::CaptureEventQueue q;
  capture::PhaseByte phase{0};
  // Sets the phase to Recording and queues exactly one state event with code recording and no
  // message.
  capture::mark_recording_started(phase, q);
  EXPECT_EQ(capture::recorder_phase(phase), capture::RecorderPhase::Recording);
  auto e = q.pop();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["type"], "state");
  EXPECT_EQ((*e)["code"], "recording");
  EXPECT_FALSE(e->contains("message"));
  EXPECT_FALSE(q.pop());
}

TEST(DeviceRules, Speakers) {
  // When a port type other than unknown is set, it decides; headphones on an internal form factor
  // are not speakers. Otherwise the form factor decides, and speaker or internal counts as
  // speakers.
  struct Case {
    std::optional<std::uint32_t> port;
    const char* form_factor;
    bool speakers;
  } cases[] = {
      {std::nullopt, "", false},
      {std::nullopt, "speaker", true},
      {std::nullopt, "internal", true},
      {std::nullopt, "headphone", false},
      {std::nullopt, "headset", false},
      {PA_DEVICE_PORT_TYPE_SPEAKER, "", true},
      {PA_DEVICE_PORT_TYPE_HEADPHONES, "internal", false},
      {PA_DEVICE_PORT_TYPE_HDMI, "", false},
      {PA_DEVICE_PORT_TYPE_UNKNOWN, "speaker", true},
  };
  for (const auto& c : cases) {
    pulse::DeviceInfo d;
    d.active_port_type = c.port;
    d.form_factor = c.form_factor;
    EXPECT_EQ(pulse::is_speakers(d), c.speakers) << c.form_factor << " port " << c.port.value_or(999);
  }
}

TEST(DeviceRules, StreamFormatKeepsRateAndChannels) {
  // Rate and channel count pass through unchanged. Both byte orders of 16-bit data stay Pcm16 at 2
  // bytes per channel; every other listed format becomes Float32 at 4 bytes per channel, for
  // example 6 channels × 4 = 24 bytes. A zero rate gives no format.
  struct Case {
    pa_sample_format_t format;
    std::uint32_t rate;
    std::uint8_t channels;
    bool valid;
    pulse::SampleKind kind;
    std::size_t frame_bytes;
  } cases[] = {
      {PA_SAMPLE_S16LE, 44100, 2, true, pulse::SampleKind::Pcm16, 4},
      {PA_SAMPLE_S16BE, 48000, 1, true, pulse::SampleKind::Pcm16, 2},
      {PA_SAMPLE_FLOAT32LE, 96000, 6, true, pulse::SampleKind::Float32, 24},
      {PA_SAMPLE_S24LE, 48000, 2, true, pulse::SampleKind::Float32, 8},
      {PA_SAMPLE_S32LE, 16000, 1, true, pulse::SampleKind::Float32, 4},
      {PA_SAMPLE_S16LE, 0, 2, false, pulse::SampleKind::Pcm16, 0},
  };
  for (const auto& c : cases) {
    pulse::DeviceInfo d;
    d.spec = pa_sample_spec{c.format, c.rate, c.channels};
    pa_channel_map_init_extend(&d.map, c.channels, PA_CHANNEL_MAP_DEFAULT);
    auto f = pulse::stream_format_for(d);
    ASSERT_EQ(f.has_value(), c.valid) << c.rate;
    if (!f) continue;
    EXPECT_EQ(f->spec.rate, c.rate);
    EXPECT_EQ(f->spec.channels, c.channels);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->frame_bytes, c.frame_bytes);
    EXPECT_EQ(f->map.channels, c.channels);
  }
}

TEST(DeviceRules, StartErrors) {
  // Both access errors and busy devices map to access_denied. Any other error is Failed and
  // carries the server's error text.
  EXPECT_EQ(pulse::start_error(pulse::pulse_error(PA_ERR_ACCESS)), audio::CaptureStartError::access_denied());
  EXPECT_EQ(pulse::start_error(pulse::pulse_error(PA_ERR_BUSY)), audio::CaptureStartError::access_denied());
  auto refused = pulse::start_error(pulse::pulse_error(PA_ERR_CONNECTIONREFUSED));
  EXPECT_EQ(refused.kind, audio::CaptureStartError::Kind::Failed);
  EXPECT_EQ(refused.message, "Connection refused");
  EXPECT_EQ(audio::capture_error_text(audio::CaptureStartError::access_denied()), "access denied");
  EXPECT_EQ(audio::capture_error_text(refused), "Connection refused");
  // Each capture source gets its own thread name.
  EXPECT_EQ(capture::capture_thread_name(audio::CaptureSource::Mic), "zelqo-capture-mic");
  EXPECT_EQ(capture::capture_thread_name(audio::CaptureSource::System), "zelqo-capture-system");
}
