#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "system.h"

namespace corvex::sys {

const bool kDiscardFrees = true;

void* ReservePages(size_t bytes) {
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  // A huge page the machine did not use lately comes several times slower than the small pages
  // it stands for.
  madvise(data, bytes, MADV_NOHUGEPAGE);
  return data;
}

void DiscardPages(void* at, size_t bytes) {
  const auto from = (reinterpret_cast<uintptr_t>(at) + kPage - 1) & ~(kPage - 1);
  const auto to = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kPage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void ReleasePages(void* at, size_t bytes) { munmap(at, bytes); }

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

namespace {

// A thread's reference on the library is given back by the C library itself, as the value of a
// thread-specific key whose destructor is dlclose: it runs when the thread ends, after the
// thread has returned from the library's code for good, from code that is not the library's.
// (dlclose's int result is dropped; the calling conventions of the systems built for allow it.)
class PinKey {
 public:
  PinKey() {
    const auto close = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&dlclose));
    made_ = pthread_key_create(&key_, close) == 0;
  }
  // The library goes: no thread holds a reference on it any more (it would not go otherwise).
  ~PinKey() {
    if (made_) pthread_key_delete(key_);
  }
  bool Made() const { return made_; }
  pthread_key_t Key() const { return key_; }

 private:
  pthread_key_t key_{};
  bool made_ = false;
};

PinKey& Pins() {
  static PinKey pins;
  return pins;
}

// A new reference on the library this code is in; null when it is part of a program, which is
// never unloaded anyway.
void* ReferToSelf() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ReferToSelf), &info) == 0 || info.dli_fname == nullptr)
    return nullptr;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

}  // namespace

PinnedThread::PinnedThread(PinnedThread&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

PinnedThread& PinnedThread::operator=(PinnedThread&& other) noexcept {
  if (this != &other) {
    Detach();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool PinnedThread::IsCurrent() const {
  return handle_ != nullptr &&
         static_cast<std::thread*>(handle_)->get_id() == std::this_thread::get_id();
}

void PinnedThread::Join() {
  // pthread_join returns once the thread has ended, after its keys' destructors have run.
  std::unique_ptr<std::thread> thread(static_cast<std::thread*>(std::exchange(handle_, nullptr)));
  if (thread) thread->join();
}

void PinnedThread::Detach() {
  std::unique_ptr<std::thread> thread(static_cast<std::thread*>(std::exchange(handle_, nullptr)));
  if (thread) thread->detach();
}

PinnedThread StartPinnedThread(std::function<void()> body) {
  PinKey& pins = Pins();
  void* self = pins.Made() ? ReferToSelf() : nullptr;
  PinnedThread started;
  try {
    started.handle_ = new std::thread([self, key = pins.Key(), body = std::move(body)] {
      // Without the key's value the reference stays: the library then stays loaded, which is
      // safe.
      if (self != nullptr) pthread_setspecific(key, self);
      body();
    });
  } catch (...) {
    if (self != nullptr) dlclose(self);  // the caller is inside the library: it stays
    throw;
  }
  return started;
}

}  // namespace corvex::sys
