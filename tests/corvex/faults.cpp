#include "faults.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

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

// The system's own definition, the next after this program's.
template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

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

using corvex_test::faults::MappingFails;
using corvex_test::faults::Next;
using corvex_test::faults::ThreadFails;

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  static const auto next = Next<decltype(&pthread_create)>("pthread_create");
  if (ThreadFails()) return EAGAIN;
  return next(thread, attributes, start, argument);
}

extern "C" void* mmap(void* address, size_t bytes, int protection, int flags, int fd,
                      off_t offset) noexcept {
  static const auto next = Next<decltype(&mmap)>("mmap");
  if ((flags & MAP_ANONYMOUS) && MappingFails(bytes)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return next(address, bytes, protection, flags, fd, offset);
}

extern "C" void* mremap(void* old, size_t oldBytes, size_t bytes, int flags, ...) noexcept {
  static const auto next = Next<decltype(&mremap)>("mremap");
  void* at = nullptr;
  if (flags & MREMAP_FIXED) {
    va_list rest;
    va_start(rest, flags);
    at = va_arg(rest, void*);
    va_end(rest);
  }
  if (bytes > oldBytes && MappingFails(bytes)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return next(old, oldBytes, bytes, flags, at);
}
