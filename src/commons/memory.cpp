// Releasing large buffers and trimming the heap after them.
#include "commons/memory.h"

#include <malloc.h>

namespace commons {
namespace {

// Trimming walks the heap: worth it only after a large free.
constexpr std::size_t kTrimAfter = std::size_t{1} << 20;

}  // namespace

bool ReleaseLarge(std::string& buffer, std::size_t keep) {
  const std::size_t capacity = buffer.capacity();
  if (capacity <= keep) return false;
  std::string().swap(buffer);
  if (capacity >= kTrimAfter) TrimHeap();
  return true;
}

void SeparateLargeAllocations() {
#if defined(__GLIBC__)
  // Setting the bound also stops glibc from moving it.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void UseOneHeap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void TrimHeap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace commons
