// Reading a stream as soon as bytes arrive (a pipe, the terminal), not when a buffer is full.
// The Linux backend uses read(2) on the stream's descriptor (src/platform/linux/posix).
#pragma once

#include <cstddef>
#include <cstdio>

namespace zelqo_desktop_lib::platform {

// Waits for bytes on `stream` and gives up to `size` of them: the count, 0 at the end of the
// stream, -1 on an error. A signal's interruption is retried.
long read_available(std::FILE* stream, char* buffer, std::size_t size);

}  // namespace zelqo_desktop_lib::platform
