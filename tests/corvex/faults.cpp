/*
 * Defines pthread_create, mmap and mremap in the program itself, so that calls bound to these
 * symbols arrive here and can be made to fail on demand. Each wrapper asks ThreadFails or
 * MappingFails, then either reports an error or passes the call on. Tests arm failures with
 * FailThreads and FailMappingsFrom, read the counts, and disarm with Reset.
 */
#include "faults.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>

namespace corvex_test::faults {
namespace {

std::mutex threadsMutex;
int passThreads = 0, failThreads = 0;  // guarded by threadsMutex
std::atomic<int> threadsFailed{0}, mappingsFailed{0};
std::atomic<size_t> failMappingsFrom{0};

// The system's own definitions, the next after this program's (a sanitizer's, where one runs),
// found once the runtimes are up. A sanitizer maps memory through mmap while it starts, before
// that: those calls go straight to the kernel.
decltype(&pthread_create) nextPthreadCreate = nullptr;
decltype(&mmap) nextMmap = nullptr;
decltype(&mremap) nextMremap = nullptr;

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void FindTheSystemsOwn() {
  nextPthreadCreate = Next<decltype(&pthread_create)>("pthread_create");
  nextMmap = Next<decltype(&mmap)>("mmap");
  nextMremap = Next<decltype(&mremap)>("mremap");
}

// Passes are used up before failures: after FailThreads(2, 1) two calls return false, the third
// true, and later ones false again.
bool ThreadFails() {
  std::lock_guard lock(threadsMutex);
  if (passThreads > 0) {
    --passThreads;
    return false;
  }
  if (failThreads == 0) return false;
  --failThreads;
  threadsFailed.fetch_add(1);
  return true;
}

// Zero turns failing off; otherwise the bound is inclusive, so with 4 MB set a request of exactly
// 4 MB fails.
bool MappingFails(size_t bytes) {
  const size_t from = failMappingsFrom.load();
  if (from == 0 || bytes < from) return false;
  mappingsFailed.fetch_add(1);
  return true;
}

}  // namespace

void FailThreads(int pass, int fail) {
  std::lock_guard lock(threadsMutex);
  passThreads = pass;
  failThreads = fail;
}

void FailMappingsFrom(size_t bytes) { failMappingsFrom = bytes; }

void Reset() {
  FailThreads(0, 0);
  FailMappingsFrom(0);
  threadsFailed = 0;
  mappingsFailed = 0;
}

int ThreadsFailed() { return threadsFailed.load(); }
int MappingsFailed() { return mappingsFailed.load(); }

}  // namespace corvex_test::faults

using namespace corvex_test::faults;

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  // The error is the return value, since pthread_create does not report through errno.
  if (ThreadFails()) return EAGAIN;
  return nextPthreadCreate(thread, attributes, start, argument);
}

extern "C" void* mmap(void* address, size_t bytes, int protection, int flags, int fd,
                      off_t offset) noexcept {
  // File mappings are passed on whatever their size.
  if ((flags & MAP_ANONYMOUS) && MappingFails(bytes)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (!nextMmap)
    return reinterpret_cast<void*>(
        syscall(SYS_mmap, address, bytes, protection, flags, fd, offset));
  return nextMmap(address, bytes, protection, flags, fd, offset);
}

extern "C" void* mremap(void* old, size_t oldBytes, size_t bytes, int flags, ...) noexcept {
  void* at = nullptr;
  // A fifth argument is sure to be there only with MREMAP_FIXED.
  if (flags & MREMAP_FIXED) {
    va_list rest;
    va_start(rest, flags);
    at = va_arg(rest, void*);
    va_end(rest);
  }
  // Shrinking is never refused. Growth is judged by the whole new size, not the increase: 8 MB
  // grown to 16 MB fails under a 12 MB bound.
  if (bytes > oldBytes && MappingFails(bytes)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (!nextMremap)
    return reinterpret_cast<void*>(syscall(SYS_mremap, old, oldBytes, bytes, flags, at));
  return nextMremap(old, oldBytes, bytes, flags, at);
}
