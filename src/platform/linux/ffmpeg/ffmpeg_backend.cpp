// The FFmpeg codec backend: bitrate ladder, decode check.
#include "platform/linux/ffmpeg/ffmpeg_backend.h"

#include <vector>

#include "platform/linux/ffmpeg/av_util.h"

namespace zelqo_desktop_lib::platform::audio {
namespace ffmpeg {
namespace {

// A valid two-hour chunk must be counted whole, with room to spare.
static_assert(kCountBatch * kCountReadBudget >= 2ull * 345'600'000ull);

class FfmpegBackend final : public AudioBackend {
 public:
  // FFmpeg needs no per-thread start; the calls keep the lifecycle the callers rely on.
  void startup() override { started_ = true; }
  void shutdown() override { started_ = false; }

  zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_writer(const std::filesystem::path& path) override {
    return open_on_ladder<std::unique_ptr<AacWriter>>(
        bitrate_index_, [&](std::uint32_t bps) { return open_aac_writer(path, bps); });
  }

  zelqo::Result<std::uint64_t, CodecError> count_frames(const std::filesystem::path& path) override {
    ZELQO_TRY(auto opened, open_reader(path, kSampleRate));
    auto& reader = *opened;
    buffer_.resize(kCountBatch);
    std::uint64_t total = 0;
    for (std::uint32_t reads = 0; reads < kCountReadBudget; ++reads) {
      const std::size_t n = reader.read(buffer_);
      if (reader.failed()) return zelqo::err(reader.error_text());
      total += n;
      if (n < buffer_.size()) break;
    }
    return total;
  }

  std::uint32_t bitrate_index() const override { return bitrate_index_; }

 private:
  bool started_ = false;
  std::uint32_t bitrate_index_ = 0;
  std::vector<float> buffer_;
};

}  // namespace
}  // namespace ffmpeg

// The libraries are loaded by the first file opened, not here: a backend is made before it is
// known whether anything will be recorded.
std::unique_ptr<AudioBackend> make_audio_backend() {
  return std::make_unique<ffmpeg::FfmpegBackend>();
}

}  // namespace zelqo_desktop_lib::platform::audio
