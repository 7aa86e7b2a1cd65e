// Why a mix produced no chunk. The number the person sees is -1 - code.
#pragma once

#include <cstdint>
#include <string>

namespace zelqo_desktop_lib::dsp {

enum class MixFailure : std::uint8_t {
  NothingRecorded = 0,  // no manifest, no usable line, or segments that gave no sample
  OutputFolder = 1,     // the "mixed" folder cannot be created
  Unreadable = 2,       // the manifest cannot be read, or no segment could be opened
  ChunkWrite = 3,       // a chunk cannot be created, written, finished, checked, flushed or renamed
};

inline int shown_number(MixFailure f) { return -1 - static_cast<int>(f); }

// A failure with the underlying text (never shown to the person; useful in a log).
struct MixError {
  MixFailure failure = MixFailure::NothingRecorded;
  std::string detail;
};

}  // namespace zelqo_desktop_lib::dsp
