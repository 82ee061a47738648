// The simulator library as one object: its handle, its eleven bound entry points and the count of
// calls inside it, with one helper through which every call into it is made.
//
//   if (!binding::RequireAttached()) return;
//   const int result = binding::Call<EntryPoint::Corvex_Command>(text).value_or(0);
//
// Call counts the call for as long as it runs, reads the entry point, and when it is unbound
// reports why (the library lacks it, or a detach came in between) and gives no result. A library
// that is detached is released in one ordered routine on the window's thread: its entry points
// are unbound at once, so that no new call starts; a background run of its that is on is asked to
// halt ("bg_halt"); it is released once no counted call is inside it and its run is off (after a
// grace when its run was on, or when it was detached on another thread).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/contract_checker.h"
#include "binding/corvex_interface.h"
#include "binding/entry_points.h"
#include "platform/shared_library.h"

namespace binding {

// The declared type of each entry point.
template <EntryPoint E>
struct EntryPointType;
#define CX_ENTRY_TYPE(name, type, need)     \
  template <>                               \
  struct EntryPointType<EntryPoint::name> { \
    using Type = type;                      \
  };
CORVEX_ENTRY_POINTS(CX_ENTRY_TYPE)
#undef CX_ENTRY_TYPE
template <EntryPoint E>
using EntryPointFn = typename EntryPointType<E>::Type;

// The bare name tried when the path cannot be loaded: the system's name for the library
// "corvex" ("corvex.dll" on Windows, "libcorvex.so" on Linux).
inline const std::string kBareLibraryName =
    std::string(platform::kLibraryPrefix) + "corvex" + platform::kLibrarySuffix;

class Library {
 public:
  // What loading found.
  struct Loaded {
    bool found = false;                 // a library was loaded, from the path or by the bare name
    const char* lacksNeeded = nullptr;  // the first export needed to attach that it lacks
    std::string lacksReported;          // the missing exports to name, comma-separated
  };

  // Window's thread. Loads from path, falling back to the bare name, and binds every entry point.
  // A library that lacks an export needed to attach is released again at once.
  Loaded Load(const std::string& path);

  // Any thread. Unbinds every entry point at once, so that no new call starts, and gives the
  // library back once nothing runs in it any more. False when nothing was loaded.
  bool Unload();

  // Any thread: the library that is loaded now, or null.
  platform::LibraryHandle Handle() const { return handle_.load(); }
  bool Bound(EntryPoint entry) const { return Slot(entry).load() != nullptr; }

  // Any thread: the one way into the library; see the top of this file.
  template <EntryPoint E, typename... Args>
  auto Call(Args&&... args) -> std::optional<std::invoke_result_t<EntryPointFn<E>, Args...>> {
    CallScope scope(*this);
    const auto entry = reinterpret_cast<EntryPointFn<E>>(Slot(E).load());
    if (entry == nullptr) {
      ReportUnbound(E);
      return std::nullopt;
    }
    contract::ObservedCall observed(E, ObservedArgument<E>(args...));
    auto result = entry(std::forward<Args>(args)...);
    if constexpr (std::is_same_v<decltype(result), bool>) {
      observed.Returned(result ? 1 : 0);
    } else {
      observed.Returned(result);
    }
    return result;
  }

  // Any thread: a call of ours is inside the library.
  bool CallInside() const { return callsInProgress_.load() != 0; }

  // What still runs in the libraries of ours: calls of ours inside them, and a background run of
  // the attached library or of one that waits for its release.
  struct Activity {
    int callsInside = 0;
    bool backgroundRun = false;
    bool Idle() const { return callsInside == 0 && !backgroundRun; }
    // What has to end before nothing runs any more, as "1 call into corvex.dll has returned and
    // the background run has ended"; empty when idle.
    std::string AwaitedEnd() const;
  };
  // Window's thread (the only one that releases, so no library goes while it asks).
  Activity CurrentActivity();

  // Window's thread, outside any call of ours: asks the loaded library's background run to halt
  // when its Corvex_running says it is on. True when "bg_halt" was sent. A release of this
  // library that follows waits the grace: the run's thread may still be on its way out.
  bool HaltRun();
  // Any thread (the background-state callback): the loaded library has a background thread, or
  // had one. A release of it that follows waits the grace, whichever thread the detach came on:
  // its run flag may have fallen while the thread is still on its way out.
  void NoteBackgroundThread() { backgroundThreadSeen_.store(true); }

  // Window's thread: releases the libraries whose detach has happened, if no call is inside the
  // library and no background run is on; first asks a run of theirs that is on to halt, once,
  // unless the window's thread is itself inside a call of ours (an exit callback). True when
  // nothing is left waiting.
  bool ReleaseWhenSafe();
  // Window's thread: ReleaseWhenSafe until nothing is left waiting, for at most `limit`. True
  // when nothing is left waiting.
  bool AwaitReleases(std::chrono::milliseconds limit);
  // Any thread: a detached library is still waiting to be released.
  bool ReleasePending() const;

  // Test hook: unloads and releases whatever is loaded, without waiting.
  void ResetForTest();

 private:
  // Counts one call for as long as it lives; a release never happens while a call is counted.
  class CallScope {
   public:
    explicit CallScope(Library& library) : library_(library) {
      library.callsInProgress_++;
      callsOnThisThread_++;
    }
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    Library& library_;
  };

  // A detached library waiting until it is safe to release: no call of ours inside it and its
  // background run (as it reports through its own Corvex_running) not on.
  struct PendingRelease {
    platform::LibraryHandle handle;
    Corvex_running_t running;
    Corvex_Command_t command;  // to halt its run
    // A detach that happened on one of the library's own threads, or while its background run
    // was on, is released only after the library has looked idle for a while: that thread has
    // just returned from our callback, or its run flag is off, and it may still be on its way out
    // through the library's code.
    bool detachedOffWindowThread;
    bool runSeen;
    bool haltSent = false;
    std::chrono::steady_clock::time_point idleSince{};
  };

  // What the contract checker records of a call's arguments: the ident of Corvex_Init_Sync, the
  // one argument of the others that take one.
  template <EntryPoint E, typename... Args>
  static contract::CallArgument ObservedArgument(const Args&... args) {
    if constexpr (E == EntryPoint::Corvex_Init_Sync) {
      return std::get<3>(std::forward_as_tuple(args...));
    } else if constexpr (sizeof...(Args) == 1) {
      return contract::CallArgument(args...);
    } else {
      return {};
    }
  }

  std::atomic<void*>& Slot(EntryPoint entry) { return entries_[static_cast<int>(entry)]; }
  const std::atomic<void*>& Slot(EntryPoint entry) const {
    return entries_[static_cast<int>(entry)];
  }
  void UnbindAll();
  void ReportUnbound(EntryPoint entry) const;
  void QueueRelease(platform::LibraryHandle handle, Corvex_running_t running,
                    Corvex_Command_t command);
  void ReleaseOrReschedule();
  bool ReleaseIdle(bool honourGrace);
  // Window's thread, outside any call of ours: "bg_halt" through a detached library's command.
  void SendHalt(Corvex_Command_t command);

  // Each slot is atomic: a detach on the library's thread unbinds them while the window's thread
  // may be reading them.
  std::atomic<void*> entries_[kEntryPointCount] = {};
  std::atomic<platform::LibraryHandle> handle_{nullptr};
  std::atomic<int> callsInProgress_{0};
  // Calls of ours inside the library on this thread: the window's thread does not call into the
  // library again from inside one (from an exit callback).
  static thread_local int callsOnThisThread_;
  // The loaded library's run was halted, or it reported a background thread: its release waits
  // the grace.
  std::atomic<bool> runHalted_{false};
  std::atomic<bool> backgroundThreadSeen_{false};
  mutable std::mutex pendingMutex_;
  std::vector<PendingRelease> pendingReleases_;
};

// The program's one simulator library.
Library& Simulator();

// Call through the program's one library.
template <EntryPoint E, typename... Args>
auto Call(Args&&... args) {
  return Simulator().Call<E>(std::forward<Args>(args)...);
}

// Corvex_Command with a copy of text as a NUL-terminated string (an empty text as an empty
// string, never a null pointer). Unbound: reported, and the result counts as 0.
int Command(const std::string& text);
// Corvex_Circ with a line array. Unbound: reported, result 0.
int Circ(char** lines);

}  // namespace binding
