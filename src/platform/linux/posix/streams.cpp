/*
 * Reads from and waits on the descriptor under a stdio stream, bypassing the stream's own buffer,
 * and retries when a signal interrupts.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/streams.h"

namespace zelqo_desktop_lib::platform {

// Returns the byte count, 0 at end of file or -1 on error.
long read_available(std::FILE* stream, char* buffer, std::size_t size) {
  const int fd = fileno(stream);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool wait_readable(std::FILE* stream, std::chrono::milliseconds timeout) {
  pollfd p{fileno(stream), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    // True on readiness or a poll error; false only on timeout.
    return ready != 0;
  }
}

}  // namespace zelqo_desktop_lib::platform
