// What the simulator asks of the system it runs on: pages for large arrays, the local time, what
// an absolute path is, and threads that keep the library loaded while they run in it. One side
// per system (system_posix.cpp, system_windows.cpp); the rest of corvex uses only this.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string_view>

#if !defined(_WIN32)
#include <cxxabi.h>
#endif

namespace corvex::sys {

// The unit in which pages are handed out and given back.
inline constexpr size_t kPage = 4096;

// Fresh read-write pages of at least bytes, zeroed, taken from the system as they are first
// touched, and never made huge; null when the system has none to give.
void* ReservePages(size_t bytes);
// The whole pages within bytes from at go back to the system and stay usable; what they hold
// afterwards is left to the system (readers look only at what was written since).
void DiscardPages(void* at, size_t bytes);
// Pages ReservePages gave, all of them.
void ReleasePages(void* at, size_t bytes);
// Whether DiscardPages gives memory back at once (the system's cost of it is then worth
// spreading over several threads before a large release).
extern const bool kDiscardFrees;

// The local calendar time of when.
std::tm LocalTime(std::time_t when);

// A path that names its file without a directory to look in: not to be joined to one.
bool IsAbsolutePath(std::string_view path);

// A thread that holds a reference on this library from before it starts until it has left the
// library's code: a release of the library while the thread runs leaves the library loaded, and
// the thread's end gives it back (unloading it if that was the last reference). Letting go of
// one detaches the thread: nothing waits for it.
class PinnedThread {
 public:
  PinnedThread() = default;
  PinnedThread(PinnedThread&& other) noexcept;
  PinnedThread& operator=(PinnedThread&& other) noexcept;
  ~PinnedThread() { Detach(); }
  bool Joinable() const { return handle_ != nullptr; }
  // The calling thread is this one.
  bool IsCurrent() const;
  // Until the thread has ended and given its reference back. Never while the library is being
  // unloaded, nor from the thread itself.
  void Join();
  void Detach();

 private:
  friend PinnedThread StartPinnedThread(std::function<void()> body);
  void* handle_ = nullptr;  // the system's: a std::thread on POSIX, a thread's HANDLE on Windows
#if defined(_WIN32)
  unsigned long id_ = 0;  // the thread's id
#endif
};

// Runs body (which must not throw) on a pinned thread. Throws std::system_error when there is no
// thread to be had, std::bad_alloc without memory; body is then not run.
PinnedThread StartPinnedThread(std::function<void()> body);

// What unwinds a thread that is being cancelled: it must not be caught and kept.
#if defined(_WIN32)
struct ForcedUnwind {};  // threads are not cancelled by unwinding there
#else
using ForcedUnwind = abi::__forced_unwind;
#endif

}  // namespace corvex::sys
