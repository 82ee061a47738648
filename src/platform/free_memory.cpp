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

}  // namespace platform
