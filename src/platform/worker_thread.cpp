#include "platform/worker_thread.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

#include <cstdint>
#include <new>

#include "platform/crash_report.h"

namespace platform {

namespace {

struct StartRecord {
  ThreadProc proc;
  void* argument;
};

void RunRecord(void* raw) {
  StartRecord record = *static_cast<StartRecord*>(raw);
  delete static_cast<StartRecord*>(raw);
  crash::SetThreadRole(crash::ThreadRole::Worker);
  record.proc(record.argument);
}

#if defined(_WIN32)
// _beginthreadex rather than CreateThread: the C run time sets up its own per-thread data.
unsigned __stdcall Trampoline(void* raw) {
  RunRecord(raw);
  return 0;
}
#else
void* Trampoline(void* raw) {
  RunRecord(raw);
  return nullptr;
}
#endif

}  // namespace

#if defined(_WIN32)

bool StartDetachedThread(ThreadProc proc, void* argument, std::size_t stackBytes) {
  auto* record = new (std::nothrow) StartRecord{proc, argument};
  if (record == nullptr) return false;
  // The size reserves the stack, as on Linux; pages are committed as the thread uses them.
  const std::uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), Trampoline, record,
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete record;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

void YieldTimeSlice() { Sleep(0); }

#else

bool StartDetachedThread(ThreadProc proc, void* argument, std::size_t stackBytes) {
  auto* record = new (std::nothrow) StartRecord{proc, argument};
  if (record == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete record;
    return false;
  }
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // Once this succeeds the record is the new thread's and may already be gone; only the failure
  // branch may touch it.
  const int started = pthread_create(&thread, &attributes, Trampoline, record);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete record;
    return false;
  }
  return true;
}

void YieldTimeSlice() { sched_yield(); }

#endif

}  // namespace platform
