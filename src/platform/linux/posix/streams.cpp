#include <unistd.h>

#include <cerrno>

#include "platform/streams.h"

namespace zelqo_desktop_lib::platform {

long read_available(std::FILE* stream, char* buffer, std::size_t size) {
  const int fd = fileno(stream);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace zelqo_desktop_lib::platform
