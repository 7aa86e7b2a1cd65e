// The segment reader: a recording's audio file as finalisation decodes it (any bytes may be on
// disk after a crash or a tampered folder), the frame count the recorder takes of it, and the
// timeline offset finalisation reads from a segment the manifest lacks.
#include <cmath>

#include "fuzz_support.h"
#include "platform/codec.h"

namespace audio = zelqo_desktop_lib::platform::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto backend = [] {
    auto b = audio::make_audio_backend();
    b->startup();
    return b;
  }();
  auto folder = zelqo::fuzz::fresh_folder("segment");
  zelqo::fuzz::write_file(folder / "000001.m4a", zelqo::fuzz::text_of(data, size));

  (void)backend->count_frames(folder / "000001.m4a");
  (void)audio::read_offset_ms(folder / "000001.m4a");
  for (double rate : {48000.0, 22050.0}) {
    auto reader = audio::open_segment_reader(folder, "000001.m4a", rate);
    if (!reader) continue;
    std::vector<float> block(4096);
    // Ten minutes at most: a file may claim any length.
    for (std::size_t total = 0; total < 10 * 60 * 48000;) {
      auto n = (*reader)->read(block);
      FUZZ_CHECK(n <= block.size());
      for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(std::isfinite(block[i]));
      if (n < block.size()) {
        FUZZ_CHECK((*reader)->read(block) == 0);
        break;
      }
      total += n;
    }
  }
  return 0;
}
