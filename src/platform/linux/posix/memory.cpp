/*
 * Maps and unmaps private anonymous read-write pages with mmap; map_pages returns null instead of
 * MAP_FAILED.
 */
#include <sys/mman.h>

#include "platform/memory.h"

namespace zelqo_desktop_lib::platform {

void* map_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* pages, std::size_t bytes) { ::munmap(pages, bytes); }

}  // namespace zelqo_desktop_lib::platform
