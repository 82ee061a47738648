// What the bench says when a library brings it down: a crash report, written from the signal
// handler on standard error and into a file whose name it prints.
//
//   platform::crash::Install("cx_start", options.crashReport, &error);   // once, at start
//   platform::crash::InCallback inCallback("DataCallback");              // at a callback's top
//   platform::crash::KeepPaneLines(platform::crash::Pane::StandardOutput, utf8Lines);
//
// The report names the signal, the thread it came on (the window's thread, a loader worker or a
// thread of the library's, with its OS thread id), what each of the bench's threads had in
// progress (the entry point, and the callback inside it) and the last lines appended to each of
// the two panes. The handler only copies out what was prepared beforehand in fixed memory: it
// allocates nothing, takes no lock and uses no stdio, then hands the signal on (to the action
// that was in place before, the default one outside the sanitizers) so that the process still
// ends by the same signal.
//
// What is in progress is kept per thread in a fixed table of slots, claimed without a lock by a
// thread's first mark and given back when the thread ends. A callback's mark costs one store
// into the thread's slot each way, found through one thread-local pointer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::crash {

enum class ThreadRole : std::uint8_t {
  Unnamed,  // none of the bench's own: a thread of the library's
  Window,   // the window's thread
  Worker,   // a loader worker
};

inline constexpr int kThreadSlots = 64;

// One thread's marks. Written by its thread only; read by the handler on any thread. A line of
// its own, so that threads marking at once do not contend for one.
struct alignas(64) ThreadSlot {
  std::atomic<int> claimed{0};
  std::atomic<long> tid{0};
  std::atomic<ThreadRole> role{ThreadRole::Unnamed};
  std::atomic<const char*> call{nullptr};      // the entry point the thread is in
  std::atomic<const char*> callback{nullptr};  // the callback the thread is in, inside call if any
  bool ownsAltStack = false;                   // its thread's signal stack is the slot's own
};

// The calling thread's slot (null until its first mark). Local-exec: the platform layer is
// linked into programs only, never into a shared library.
[[gnu::tls_model("local-exec")]] inline constinit thread_local ThreadSlot* threadSlot = nullptr;

// Finds the calling thread a slot: the table's first free one, or a spare that is never reported
// when all are taken.
ThreadSlot* ClaimSlot();
inline ThreadSlot* CurrentSlot() {
  ThreadSlot* slot = threadSlot;
  if (slot == nullptr) [[unlikely]]
    slot = ClaimSlot();
  return slot;
}

// Names the entry point the calling thread is in until the mark ends. name must live as long as
// the program (an export's name). Marks of calls nest: the outer one is back when the inner ends.
class InCall {
 public:
  explicit InCall(const char* name) noexcept
      : slot_(CurrentSlot()), outer_(slot_->call.load(std::memory_order_relaxed)) {
    slot_->call.store(name, std::memory_order_relaxed);
  }
  ~InCall() { slot_->call.store(outer_, std::memory_order_relaxed); }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  ThreadSlot* slot_;
  const char* outer_;
};

// Names the callback the calling thread is in until the mark ends: one store each way, as the
// callbacks are hot. They do not nest: no callback calls into the library.
class InCallback {
 public:
  explicit InCallback(const char* name) noexcept {
    CurrentSlot()->callback.store(name, std::memory_order_relaxed);
  }
  // The slot found again rather than kept: no register held across the callback's body.
  ~InCallback() { threadSlot->callback.store(nullptr, std::memory_order_relaxed); }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// Names the calling thread's role in the report.
void SetThreadRole(ThreadRole role);

// The report's file when none is given: <temporary directory>/<program>-crash-<pid>.txt.
std::string DefaultReportPath(std::string_view program);

// Installs the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, and gives the calling
// thread (and every thread that claims a slot later) a signal stack of its own, so that a stack
// overflow is reported too. reportPath empty: DefaultReportPath. The file is made only when a
// crash happens. False, with the reason, when the path is too long or the handlers cannot be
// installed.
bool Install(std::string_view program, const std::string& reportPath, std::string* error);
// The report's file as installed (made absolute); empty before Install.
const char* ReportPath();

// The two panes whose last lines the report shows.
enum class Pane { StandardOutput, StandardError };
inline constexpr int kPaneLines = 20;
inline constexpr std::size_t kPaneLineBytes = 200;  // longer lines are cut

// Keeps the last of lines (UTF-8, a line feed between each and the next) as the pane's last
// lines, each cut to kPaneLineBytes and with control characters written as \xNN. Called by the
// thread that appends to the pane, which is one thread for each pane.
void KeepPaneLines(Pane pane, std::string_view lines);

// The report, as the handler writes it for signalNumber on the calling thread (fault: the
// signal came from an instruction that faulted at faultAddress, not sent), made in the handler's
// fixed buffer: valid until the next call. For the tests.
std::string_view ComposeReport(int signalNumber, const void* faultAddress = nullptr,
                               bool fault = false);

}  // namespace platform::crash
