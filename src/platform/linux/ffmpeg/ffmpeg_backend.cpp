// The FFmpeg codec backend: bitrate ladder, decode check.
#include "platform/linux/ffmpeg/ffmpeg_backend.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/ffmpeg/av_util.h"

namespace zelqo_desktop_lib::platform::audio {
namespace ffmpeg {
namespace {

// A valid two-hour chunk must be counted whole, with room to spare.
static_assert(kCountBatch * kCountReadBudget >= 2ull * 345'600'000ull);

// Reads to the end of the reader, each read taken from the budget shared with the other half.
zelqo::Result<std::uint64_t, CodecError> count_reads(FfmpegSegmentReader& reader, std::vector<float>& buffer,
                                                    std::atomic<std::uint32_t>& reads, std::uint32_t budget) {
  buffer.resize(kCountBatch);
  std::uint64_t total = 0;
  while (reads.fetch_add(1, std::memory_order_relaxed) < budget) {
    const std::size_t n = reader.read(buffer);
    if (reader.failed()) return zelqo::err(reader.error_text());
    total += n;
    if (n < buffer.size()) break;
  }
  return total;
}

class FfmpegBackend final : public AudioBackend {
 public:
  // FFmpeg needs no per-thread start; the calls keep the lifecycle the callers rely on.
  void startup() override { started_ = true; }
  void shutdown() override { started_ = false; }

  using AudioBackend::open_writer;
  zelqo::Result<std::unique_ptr<AacWriter>, CodecError> open_writer(const std::filesystem::path& path,
                                                                  const WriterOptions& options) override {
    return open_on_ladder<std::unique_ptr<AacWriter>>(
        bitrate_index_, [&](std::uint32_t bps) { return open_aac_writer(path, bps, options); });
  }

  zelqo::Result<std::uint64_t, CodecError> count_frames(const std::filesystem::path& path) override {
    return count_decoded(path, false, buffer_);
  }

  zelqo::Result<std::uint64_t, CodecError> count_frames_parallel(const std::filesystem::path& path) override {
    return count_decoded(path, true, buffer_);
  }

  std::uint32_t bitrate_index() const override { return bitrate_index_; }

 private:
  bool started_ = false;
  std::uint32_t bitrate_index_ = 0;
  std::vector<float> buffer_;
};

}  // namespace

zelqo::Result<std::uint64_t, CodecError> count_decoded(const std::filesystem::path& path, bool in_halves,
                                                      std::vector<float>& buffer, std::uint32_t budget) {
  std::atomic<std::uint32_t> reads{0};
  if (!in_halves) {
    ZELQO_TRY(auto reader, open_reader(path, kSampleRate));
    return count_reads(*reader, buffer, reads, budget);
  }
  ZELQO_TRY(auto halves, open_halves(path, kSampleRate));
  if (!halves.second) return count_reads(*halves.first, buffer, reads, budget);

  zelqo::Result<std::uint64_t, CodecError> tail = std::uint64_t{0};
  std::exception_ptr thrown;
  auto count_tail = [&] {
    try {
      std::vector<float> own;
      tail = count_reads(*halves.second, own, reads, budget);
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  std::thread other;
  try {
    other = std::thread(count_tail);
  } catch (const std::system_error&) {
    // No thread to spare: the halves one after the other still give the count.
  }
  zelqo::Result<std::uint64_t, CodecError> head = std::uint64_t{0};
  try {
    head = count_reads(*halves.first, buffer, reads, budget);
  } catch (...) {
    if (other.joinable()) other.join();
    throw;
  }
  if (other.joinable()) other.join();
  else if (head.ok()) count_tail();
  if (thrown) std::rethrow_exception(thrown);
  // The first error in the file's order, as one reader would meet it.
  if (!head.ok()) return head;
  if (!tail.ok()) return tail;
  // A frame that needed converting after all: the converter's state does not carry across the
  // cut, so only one reader gives the exact count.
  if (halves.first->converted() || halves.second->converted()) return count_decoded(path, false, buffer, budget);
  return *head + *tail;
}

}  // namespace ffmpeg

// The libraries are loaded by the first file opened, not here: a backend is made before it is
// known whether anything will be recorded.
std::unique_ptr<AudioBackend> make_audio_backend() {
  return std::make_unique<ffmpeg::FfmpegBackend>();
}

}  // namespace zelqo_desktop_lib::platform::audio
