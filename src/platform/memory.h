// Memory taken from the system in whole pages: a large buffer grows block by block without
// copying what it holds. The Linux backend maps anonymous memory (src/platform/linux/posix).
#pragma once

#include <cstddef>

namespace zelqo_desktop_lib::platform {

// `bytes` of zeroed, writable memory; nullptr when the system has none.
void* map_pages(std::size_t bytes);
// Gives back what map_pages handed out, with the same size.
void unmap_pages(void* pages, std::size_t bytes);

}  // namespace zelqo_desktop_lib::platform
