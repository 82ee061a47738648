#include "platform/thread_role.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/crash_report.h"

namespace platform {

namespace {
// The default id matches no running thread, so it can stand for "nobody has the role".
std::atomic<std::thread::id> windowThread{};
}  // namespace

void SetWindowThread(bool takeRole) {
  windowThread.store(takeRole ? std::this_thread::get_id() : std::thread::id{});
  crash::SetThreadRole(takeRole ? crash::ThreadRole::Window : crash::ThreadRole::Unnamed);
}

bool OnWindowThread() {
  const std::thread::id owner = windowThread.load();
  return owner == std::thread::id{} || owner == std::this_thread::get_id();
}

void WrongThread(const char* function) {
  std::fprintf(stderr, "%s may run only on the window's thread\n", function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
