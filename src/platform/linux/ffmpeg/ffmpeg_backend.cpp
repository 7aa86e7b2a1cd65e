// Placeholder until the FFmpeg implementation lands: every open fails with a clear error.
#include "platform/codec.h"

namespace zelqo_desktop_lib::platform::audio {
namespace {
class PendingBackend final : public AudioBackend {
 public:
  void startup() override {}
  void shutdown() override {}
  zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_writer(const std::filesystem::path&) override {
    return zelqo::err(CodecError("codec backend not built yet"));
  }
  zelqo::Result<std::uint64_t, CodecError> count_frames(const std::filesystem::path&) override {
    return zelqo::err(CodecError("codec backend not built yet"));
  }
  std::uint32_t bitrate_index() const override { return 0; }
};
}  // namespace

std::unique_ptr<AudioBackend> make_audio_backend() { return std::make_unique<PendingBackend>(); }

zelqo::Result<std::unique_ptr<SegmentReader>, CodecError> open_segment_reader(const std::filesystem::path&,
                                                                             const std::string&, double) {
  return zelqo::err(CodecError("codec backend not built yet"));
}
}  // namespace zelqo_desktop_lib::platform::audio
