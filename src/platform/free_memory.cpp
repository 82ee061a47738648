#include "platform/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc
#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

namespace platform {

void ReturnFreedMemory() {
#if defined(_WIN32)
  _heapmin();
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void KeepLargeFreedBlocksReturnable() {
#if defined(__GLIBC__)
  // Fixed values: setting them stops the allocator from moving them. Called as the window is
  // made, before any library is loaded; the allocator takes its own lock to change them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);   // NOLINT(concurrency-mt-unsafe)
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);  // NOLINT(concurrency-mt-unsafe)
#endif
}

}  // namespace platform
