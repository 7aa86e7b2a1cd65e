// The segment manifest "segments.jsonl": the line reader and the whole-file reader, whose kept
// records must all name files inside the recording's folder.
#include "dsp/manifest.h"
#include "fuzz_support.h"

namespace mf = zelqo_desktop_lib::dsp::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zelqo::fuzz::text_of(data, size);
  (void)mf::parse_line(text);
  auto tracks = mf::read_manifest(text);
  if (tracks) {
    for (const auto& t : *tracks) {
      FUZZ_CHECK(!t.records.empty());
      for (const auto& r : t.records) {
        FUZZ_CHECK(r.track == t.track);
        FUZZ_CHECK(mf::is_usable(r));
        FUZZ_CHECK(mf::is_safe_relative_file(r.file));
      }
    }
  }
  return 0;
}
