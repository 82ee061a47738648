#include "platform/crash_report.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/error_text.h"
#include "platform/signal_names.h"

#if defined(_WIN32)
#include <process.h>

#include "platform/windows_text.h"
#else
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace platform::crash {

namespace {

// ---- Fixed memory, prepared before any crash ---------------------------------------------------

ThreadSlot slots[kThreadSlots];
// Where a thread marks when every slot is taken, or once its own was given back: never reported.
ThreadSlot spare;

#if defined(_WIN32)
constexpr std::size_t kPathBytes = 1024;
// The same path as the handler hands it to CreateFileW.
wchar_t reportPathWide[kPathBytes] = L"";
// What ends the program: a signal on Linux, an exception (or an abort) on Windows.
constexpr char kEnding[] = "exception";
constexpr char kErrorWord[] = "error";
#else
constexpr std::size_t kPathBytes = PATH_MAX;
constexpr char kEnding[] = "signal";
constexpr char kErrorWord[] = "errno";
#endif
char programName[64] = "the program";
char reportPath[kPathBytes] = "";
std::atomic<bool> installed{false};

// A rendered line: at most kPaneLineBytes (a control character written as \xNN counts four), and
// "..." where it was cut.
constexpr std::size_t kRenderedBytes = kPaneLineBytes + 3;

struct PaneTail {
  char text[kPaneLines][kRenderedBytes];
  std::atomic<std::uint16_t> length[kPaneLines];
  std::atomic<std::uint64_t> appended{0};  // lines ever kept; the newest is at appended - 1
};
PaneTail paneTails[2];

// The report is made here, in the handler, and written from here.
constexpr std::size_t kReportBytes = 64 * 1024;
char report[kReportBytes];

long CurrentTid() {
#if defined(_WIN32)
  return static_cast<long>(GetCurrentThreadId());
#else
  return static_cast<long>(syscall(SYS_gettid));
#endif
}

// ---- Signal stacks ------------------------------------------------------------------------------

#if !defined(_WIN32)
// One per slot, so that a thread that overflows its stack still has one to report on. Untouched
// pages cost no memory.
constexpr std::size_t kAltStackBytes = 64 * 1024;
alignas(64) char altStacks[kThreadSlots][kAltStackBytes];

void GiveAltStack(ThreadSlot* slot) {
  if (slot == &spare || slot->ownsAltStack) return;
  const long needed = sysconf(_SC_MINSIGSTKSZ);
  if (needed > 0 && static_cast<std::size_t>(needed) * 2 > kAltStackBytes) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return;  // the thread has one already (a sanitizer's, the library's): it is kept
  }
  stack_t own{};
  own.ss_sp = altStacks[slot - slots];
  own.ss_size = kAltStackBytes;
  if (sigaltstack(&own, nullptr) == 0) slot->ownsAltStack = true;
}

void TakeBackAltStack(ThreadSlot* slot) {
  if (!slot->ownsAltStack) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  slot->ownsAltStack = false;
}
#else
// Windows' own way to the same end: stack kept back for the handler of a stack overflow, on the
// thread's own stack.
constexpr ULONG kGuaranteedStackBytes = 64 * 1024;

void GiveAltStack(ThreadSlot* slot) {
  if (slot == &spare || slot->ownsAltStack) return;
  ULONG bytes = kGuaranteedStackBytes;
  if (SetThreadStackGuarantee(&bytes)) slot->ownsAltStack = true;
}
void TakeBackAltStack(ThreadSlot* slot) { slot->ownsAltStack = false; }
#endif

// Gives the thread's slot back when the thread ends. Touched only when a slot is claimed, so the
// marks themselves never go through the thread-local's initialisation.
struct SlotRelease {
  ThreadSlot* slot = nullptr;
  ~SlotRelease() {
    if (slot == nullptr) return;
    TakeBackAltStack(slot);
    // Marks made while the thread ends go to the spare from now on.
    threadSlot = &spare;
    slot->call.store(nullptr, std::memory_order_relaxed);
    slot->callback.store(nullptr, std::memory_order_relaxed);
    slot->role.store(ThreadRole::Unnamed, std::memory_order_relaxed);
    slot->tid.store(0, std::memory_order_relaxed);
    slot->claimed.store(0, std::memory_order_release);
  }
};
thread_local SlotRelease slotRelease;

// ---- The report's text --------------------------------------------------------------------------

// Appends to a fixed buffer, dropping what does not fit.
class Text {
 public:
  Text(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  Text& operator<<(const char* text) {
    while (*text != '\0' && used_ < size_) buffer_[used_++] = *text++;
    return *this;
  }
  Text& Bytes(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count && used_ < size_; ++i) buffer_[used_++] = bytes[i];
    return *this;
  }
  Text& operator<<(unsigned long long number) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (n > 0 && used_ < size_) buffer_[used_++] = digits[--n];
    return *this;
  }
  Text& Hex(std::uintptr_t number) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[2 * sizeof number];
    int n = 0;
    do {
      digits[n++] = kDigits[number & 0xF];
      number >>= 4;
    } while (number != 0);
    *this << "0x";
    while (n > 0 && used_ < size_) buffer_[used_++] = digits[--n];
    return *this;
  }
  std::string_view View() const { return {buffer_, used_}; }

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
};

#if defined(_WIN32)
const char* SignalName(int code) {
  return code == SIGABRT ? "SIGABRT (aborted)" : KnownSignalName(code);
}
#else
const char* SignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGSEGV:
      return "SIGSEGV (segmentation fault)";
#if defined(SIGBUS)
    case SIGBUS:
      return "SIGBUS (bus error)";
#endif
    case SIGFPE:
      return "SIGFPE (arithmetic exception)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGABRT:
      return "SIGABRT (aborted)";
    default:
      return nullptr;
  }
}
#endif

void ThreadName(Text& out, ThreadRole role, long tid) {
  switch (role) {
    case ThreadRole::Window:
      out << "the window's thread";
      break;
    case ThreadRole::Worker:
      out << "a loader worker";
      break;
    case ThreadRole::Unnamed:
      out << "a library thread";
      break;
  }
  out << " (tid " << static_cast<unsigned long long>(tid) << ")";
}

void PaneLines(Text& out, const char* title, const PaneTail& tail) {
  const std::uint64_t appended = tail.appended.load(std::memory_order_acquire);
  const std::uint64_t first = appended > kPaneLines ? appended - kPaneLines : 0;
  out << "Last lines of the " << title << ", oldest first ("
      << static_cast<unsigned long long>(appended - first) << "):\n";
  for (std::uint64_t k = first; k < appended; ++k) {
    const int at = static_cast<int>(k % kPaneLines);
    const std::size_t length =
        std::min<std::size_t>(tail.length[at].load(std::memory_order_acquire), kRenderedBytes);
    out << "  | ";
    out.Bytes(tail.text[at], length) << "\n";
  }
}

std::string_view Compose(int signalNumber, const void* faultAddress, bool fault, long self,
                         int fileError) {
  Text out(report, sizeof report);
  const ThreadSlot* selfSlot = nullptr;
  for (const ThreadSlot& slot : slots) {
    if (slot.claimed.load(std::memory_order_acquire) != 0 &&
        slot.tid.load(std::memory_order_relaxed) == self) {
      selfSlot = &slot;
    }
  }
  const ThreadRole selfRole =
      selfSlot != nullptr ? selfSlot->role.load(std::memory_order_relaxed) : ThreadRole::Unnamed;

  out << programName << " crashed: ";
  if (const char* name = SignalName(signalNumber)) {
    out << name;
  } else {
#if defined(_WIN32)
    out << "exception ";
    out.Hex(static_cast<unsigned>(signalNumber));
#else
    out << "signal " << static_cast<unsigned long long>(signalNumber);
#endif
  }
  if (fault) {
    out << " at address ";
    out.Hex(reinterpret_cast<std::uintptr_t>(faultAddress));
  }
  out << ", on ";
  ThreadName(out, selfRole, self);
  if (reportPath[0] == '\0') {
    out << "\n";
  } else if (fileError == 0) {
    out << "; this report is also in " << reportPath << "\n";
  } else {
    out << "; this report could not be written to " << reportPath << " (" << kErrorWord << " "
        << static_cast<unsigned long long>(fileError) << ")\n";
  }

  out << "In progress on each thread the bench knows of (a callback after the call it came in):\n";
  auto describe = [&](ThreadRole role, long tid, const ThreadSlot* slot) {
    out << "  ";
    ThreadName(out, role, tid);
    const char* call = slot != nullptr ? slot->call.load(std::memory_order_relaxed) : nullptr;
    const char* callback =
        slot != nullptr ? slot->callback.load(std::memory_order_relaxed) : nullptr;
    if (call == nullptr && callback == nullptr) {
      out << ": no call in progress";
    } else {
      out << ": in ";
      if (call != nullptr) out << call;
      if (call != nullptr && callback != nullptr) out << " > ";
      if (callback != nullptr) out << callback;
    }
    if (tid == self) out << "   <- the " << kEnding << " came on this thread";
    out << "\n";
  };
  // A thread that never called back holds no slot; it is named all the same when it crashed.
  if (selfSlot == nullptr) describe(ThreadRole::Unnamed, self, nullptr);
  for (const ThreadSlot& slot : slots) {
    if (slot.claimed.load(std::memory_order_acquire) == 0) continue;
    const long tid = slot.tid.load(std::memory_order_relaxed);
    if (tid == 0) continue;
    describe(slot.role.load(std::memory_order_relaxed), tid, &slot);
  }

  PaneLines(out, "standard-output pane (Memo1)", paneTails[0]);
  PaneLines(out, "standard-error pane (Memo2)", paneTails[1]);
  return out.View();
}

// Renders one line into the pane's next place.
void KeepLine(PaneTail& tail, std::string_view line) {
  const std::uint64_t k = tail.appended.load(std::memory_order_relaxed);
  const int at = static_cast<int>(k % kPaneLines);
  char* out = tail.text[at];
  std::size_t used = 0;
  bool cut = false;
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      if (used + 4 > kPaneLineBytes) {
        cut = true;
        break;
      }
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out[used++] = '\\';
      out[used++] = 'x';
      out[used++] = kDigits[byte >> 4];
      out[used++] = kDigits[byte & 0xF];
      ++i;
      continue;
    }
    // A character is kept whole or not at all.
    std::size_t width = byte < 0x80    ? 1
                        : byte >= 0xF0 ? 4
                        : byte >= 0xE0 ? 3
                        : byte >= 0xC0 ? 2
                                       : 1;
    width = std::min(width, line.size() - i);
    if (used + width > kPaneLineBytes) {
      cut = true;
      break;
    }
    std::memcpy(out + used, line.data() + i, width);
    used += width;
    i += width;
  }
  if (cut) {
    // The tail is counted, not terminated.
    std::memcpy(out + used, "...", 3);  // NOLINT(bugprone-not-null-terminated-result)
    used += 3;
  }
  tail.length[at].store(static_cast<std::uint16_t>(used), std::memory_order_release);
  tail.appended.store(k + 1, std::memory_order_release);
}

// ---- The handler ------------------------------------------------------------------------------

#if !defined(_WIN32)
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousActions[NSIG];
// The thread whose report is being written (0: none yet).
std::atomic<long> reportingThread{0};

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool IsFault(int signalNumber, const siginfo_t* info) {
  // si_code above 0: the kernel's own, for the instruction that faulted.
  return info != nullptr && info->si_code > 0 && signalNumber != SIGABRT;
}

// Hands the signal on to the action that was in place before ours: the default one ends the
// process by the same signal. A fault happens again when the handler returns; a signal that was
// sent is raised again, pending until then as it is blocked meanwhile.
void HandOn(int signalNumber, const siginfo_t* info) {
  sigaction(signalNumber, &previousActions[signalNumber], nullptr);
  if (!IsFault(signalNumber, info)) raise(signalNumber);
}

void OnCrash(int signalNumber, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  const long self = CurrentTid();
  long expected = 0;
  if (!reportingThread.compare_exchange_strong(expected, self)) {
    // Another thread is writing its report and ends the process after it; this one waits.
    if (expected != self) {
      for (;;) pause();
    }
    // This thread's report is written: what the action handed on did next comes here again.
    HandOn(signalNumber, info);
    errno = savedErrno;
    return;
  }
  const int fd = open(reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int fileError = fd < 0 ? errno : 0;
  const bool fault = IsFault(signalNumber, info);
  const std::string_view text =
      Compose(signalNumber, fault ? info->si_addr : nullptr, fault, self, fileError);
  WriteAll(STDERR_FILENO, text);
  if (fd >= 0) {
    WriteAll(fd, text);
    close(fd);
  }
  HandOn(signalNumber, info);
  errno = savedErrno;
}
#else
// The thread whose report is being written (0: none yet).
std::atomic<long> reportingThread{0};
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

void WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

// Writes the report of one crash, once: a second crash on another thread waits for the process
// to end; false for a second one on the reporting thread itself.
bool Report(int code, const void* faultAddress, bool fault) {
  const long self = CurrentTid();
  long expected = 0;
  if (!reportingThread.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      for (;;) Sleep(INFINITE);
    }
    return false;
  }
  HANDLE file = CreateFileW(reportPathWide, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD fileError = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  const std::string_view text =
      Compose(code, faultAddress, fault, self, static_cast<int>(fileError));
  HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
  if (standardError != nullptr && standardError != INVALID_HANDLE_VALUE) {
    WriteAll(standardError, text);
  }
  if (file != INVALID_HANDLE_VALUE) {
    WriteAll(file, text);
    CloseHandle(file);
  }
  return true;
}

// An exception that nothing handled: the report, then the filter that was in place before ours,
// or the end of the process with the exception's code as its exit code.
LONG WINAPI OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  const DWORD code = record->ExceptionCode;
  // An access fault names the address it could not read or write.
  const bool fault = (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) &&
                     record->NumberParameters >= 2;
  const void* address =
      fault ? reinterpret_cast<const void*>(record->ExceptionInformation[1]) : nullptr;
  Report(static_cast<int>(code), address, fault);
  if (previousFilter != nullptr) return previousFilter(info);
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() raises SIGABRT through the C run time, which then ends the process with exit code 3.
void OnAbort(int signalNumber) {
  Report(signalNumber, nullptr, false);
  signal(SIGABRT, SIG_DFL);
}
#endif

}  // namespace

ThreadSlot* ClaimSlot() {
  ThreadSlot* claimed = &spare;
  for (ThreadSlot& slot : slots) {
    int expected = 0;
    if (slot.claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      slot.call.store(nullptr, std::memory_order_relaxed);
      slot.callback.store(nullptr, std::memory_order_relaxed);
      slot.role.store(ThreadRole::Unnamed, std::memory_order_relaxed);
      slot.tid.store(CurrentTid(), std::memory_order_release);
      claimed = &slot;
      slotRelease.slot = &slot;
      if (installed.load(std::memory_order_acquire)) GiveAltStack(&slot);
      break;
    }
  }
  threadSlot = claimed;
  return claimed;
}

void SetThreadRole(ThreadRole role) {
  ThreadSlot* slot = threadSlot;
  if (slot == nullptr) slot = ClaimSlot();
  slot->role.store(role, std::memory_order_relaxed);
}

std::string DefaultReportPath(std::string_view program) {
#if defined(_WIN32)
  wchar_t directory[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  std::string path = length > 0 && length <= MAX_PATH
                         ? windows::Narrow(std::wstring_view(directory, length))
                         : std::string(".\\");
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  const long long pid = _getpid();
#else
  const char* directory = std::getenv("TMPDIR");
  std::string path = directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
  if (path.back() != '/') path += '/';
  const long long pid = getpid();
#endif
  path += program;
  path += "-crash-";
  path += std::to_string(pid);
  path += ".txt";
  return path;
}

const char* ReportPath() { return reportPath; }

bool Install(std::string_view program, const std::string& path, std::string* error) {
  std::string chosen = path.empty() ? DefaultReportPath(program) : path;
  // Named whole, as the report prints it, whatever directory the program is in by then.
#if defined(_WIN32)
  const std::wstring wide = windows::Widen(chosen);
  wchar_t full[kPathBytes];
  const DWORD length = GetFullPathNameW(wide.c_str(), kPathBytes, full, nullptr);
  if (length > 0 && length < kPathBytes) chosen = windows::Narrow(std::wstring_view(full, length));
#else
  if (chosen.front() != '/') {
    char directory[kPathBytes];
    if (getcwd(directory, sizeof directory) != nullptr)
      chosen = std::string(directory) + "/" + chosen;
  }
#endif
  if (chosen.size() + 1 > sizeof reportPath) {
    *error = "the crash report's file name is too long: " + chosen;
    return false;
  }
  const std::size_t nameBytes = std::min(program.size(), sizeof programName - 1);
  std::memcpy(programName, program.data(), nameBytes);
  programName[nameBytes] = '\0';
  std::memcpy(reportPath, chosen.c_str(), chosen.size() + 1);
#if defined(_WIN32)
  const std::wstring widePath = windows::Widen(reportPath);
  if (widePath.size() + 1 > kPathBytes) {
    *error = "the crash report's file name is too long: " + chosen;
    return false;
  }
  std::wmemcpy(reportPathWide, widePath.c_str(), widePath.size() + 1);
  installed.store(true, std::memory_order_release);
  ThreadSlot* slot = threadSlot != nullptr ? threadSlot : ClaimSlot();
  GiveAltStack(slot);
  previousFilter = SetUnhandledExceptionFilter(&OnException);
  signal(SIGABRT, &OnAbort);
  return true;
#else
  installed.store(true, std::memory_order_release);
  ThreadSlot* slot = threadSlot != nullptr ? threadSlot : ClaimSlot();
  GiveAltStack(slot);
  struct sigaction action {};
  action.sa_sigaction = &OnCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // While one report is written, no other crash signal comes in between on its thread.
  for (int signalNumber : kCrashSignals) sigaddset(&action.sa_mask, signalNumber);
  for (int signalNumber : kCrashSignals) {
    if (sigaction(signalNumber, &action, &previousActions[signalNumber]) != 0) {
      *error =
          std::string("cannot install the crash report's handler: ") + platform::ErrorText(errno);
      return false;
    }
  }
  return true;
#endif
}

void KeepPaneLines(Pane pane, std::string_view lines) {
  PaneTail& tail = paneTails[pane == Pane::StandardOutput ? 0 : 1];
  // Only the last lines of a batch can be among the pane's last.
  std::size_t start = lines.size();
  for (int found = 0; start > 0; --start) {
    if (lines[start - 1] == '\n' && ++found == kPaneLines) break;
  }
  lines.remove_prefix(start);
  for (;;) {
    const std::size_t end = lines.find('\n');
    KeepLine(tail, lines.substr(0, end));
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
}

std::string_view ComposeReport(int signalNumber, const void* faultAddress, bool fault) {
  return Compose(signalNumber, faultAddress, fault, CurrentTid(), 0);
}

}  // namespace platform::crash
