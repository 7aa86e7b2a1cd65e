// Reading a stream as soon as bytes arrive (a pipe, the terminal), not when a buffer is full.
// The Linux backend uses read(2) on the stream's descriptor (src/platform/linux/posix).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace zelqo_desktop_lib::platform {

// Waits for bytes on `stream` and gives up to `size` of them: the count, 0 at the end of the
// stream, -1 on an error. A signal's interruption is retried.
long read_available(std::FILE* stream, char* buffer, std::size_t size);

// Waits at most `timeout` for bytes (or the end) on `stream`: false when the time ran out first.
// An error gives true, so that the read that follows reports it.
bool wait_readable(std::FILE* stream, std::chrono::milliseconds timeout);

}  // namespace zelqo_desktop_lib::platform
