#include "platform/worker_thread.h"

#include <pthread.h>
#include <sched.h>

#include <new>

#include "platform/crash_report.h"

namespace platform {

namespace {

struct StartRecord {
  ThreadProc proc;
  void* argument;
};

void* Trampoline(void* raw) {
  StartRecord record = *static_cast<StartRecord*>(raw);
  delete static_cast<StartRecord*>(raw);
  crash::SetThreadRole(crash::ThreadRole::Worker);
  record.proc(record.argument);
  return nullptr;
}

}  // namespace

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
  const int started = pthread_create(&thread, &attributes, Trampoline, record);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete record;
    return false;
  }
  return true;
}

void YieldTimeSlice() { sched_yield(); }

}  // namespace platform
