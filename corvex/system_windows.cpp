#include <windows.h>

#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "soft_fma.h"
#include "system.h"

namespace corvex::sys {

const bool kDiscardFrees = false;

void* ReservePages(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void DiscardPages(void* at, size_t bytes) {
  const auto from = (reinterpret_cast<uintptr_t>(at) + kPage - 1) & ~(kPage - 1);
  const auto to = (reinterpret_cast<uintptr_t>(at) + bytes) & ~(kPage - 1);
  // Their contents are not kept (nor written out to the paging file); the pages stay committed.
  if (to > from) VirtualAlloc(reinterpret_cast<void*>(from), to - from, MEM_RESET, PAGE_READWRITE);
}

void ReleasePages(void* at, size_t /*bytes*/) { VirtualFree(at, 0, MEM_RELEASE); }

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

bool IsAbsolutePath(std::string_view path) {
  // Rooted ("\dir", "/dir", "\\server\share"), or on a drive: "C:\dir", and also "C:dir", which
  // a directory put in front of would only spoil.
  if (path.starts_with('\\') || path.starts_with('/')) return true;
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

namespace {

// Stack for a simulator's thread, as large as the bench gives its own workers.
constexpr SIZE_T kStack = SIZE_T{4} << 20;

struct ThreadStart {
  std::function<void()> body;
  HMODULE self = nullptr;
};

DWORD WINAPI RunPinned(void* argument) {
  std::unique_ptr<ThreadStart> thread(static_cast<ThreadStart*>(argument));
  thread->body();
  const HMODULE self = thread->self;
  thread.reset();
  // The reference goes with the thread, whose last instruction in the library is this call: the
  // library may be unloaded before it returns, and it does not return.
  if (self != nullptr) FreeLibraryAndExitThread(self, 0);
  return 0;
}

}  // namespace

PinnedThread::PinnedThread(PinnedThread&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), id_(other.id_) {}

PinnedThread& PinnedThread::operator=(PinnedThread&& other) noexcept {
  if (this != &other) {
    Detach();
    handle_ = std::exchange(other.handle_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

bool PinnedThread::IsCurrent() const { return handle_ != nullptr && GetCurrentThreadId() == id_; }

void PinnedThread::Join() {
  // Signalled once the thread has ended, after FreeLibraryAndExitThread gave its reference back.
  if (HANDLE thread = std::exchange(handle_, nullptr)) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

void PinnedThread::Detach() {
  if (HANDLE thread = std::exchange(handle_, nullptr)) CloseHandle(thread);
}

PinnedThread StartPinnedThread(std::function<void()> body) {
  auto thread = std::make_unique<ThreadStart>();
  thread->body = std::move(body);
  // The module this code is in (a program's, when it is linked into one): one reference more.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&RunPinned), &thread->self))
    thread->self = nullptr;
  const HMODULE self = thread->self;
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, kStack, RunPinned, thread.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    if (self != nullptr) FreeLibrary(self);  // the caller is inside the library: it stays
    throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
  }
  thread.release();  // the thread's now
  PinnedThread started;
  started.handle_ = handle;
  started.id_ = id;
  return started;
}

}  // namespace corvex::sys

// mingw-w64's fma does not round once (its product keeps 64 of the 106 bits): the solver's path
// for a processor without the instruction would give other answers than every other machine.
// This definition stands in for the C library's in whatever is linked with the seam; beyond the
// range it is exact in, it does as the library's did.
extern "C" double fma(double a, double b, double c) {
  return corvex::sys::SoftFma(a, b, c, [](double x, double y, double z) {
    return static_cast<double>(static_cast<long double>(x) * y + z);
  });
}
