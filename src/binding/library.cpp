#include "binding/library.h"

#include <cstring>
#include <thread>

#include "binding/attachment.h"
#include "binding/window_port.h"
#include "platform/thread_role.h"

namespace binding {

namespace {
// How long a detached library must look idle before it is released, when a thread of its own
// may still be on its way out through its code.
constexpr std::chrono::milliseconds kReleaseGrace{100};
// How often a wait for the releases looks again.
constexpr std::chrono::milliseconds kAwaitStep{5};
// What halts the simulator's background run.
constexpr char kHaltCommand[] = "bg_halt";
}  // namespace

thread_local int Library::callsOnThisThread_ = 0;

Library& Simulator() {
  static Library library;
  return library;
}

Library::CallScope::~CallScope() {
  callsOnThisThread_--;
  if (library_.callsInProgress_.fetch_sub(1) == 1 && library_.ReleasePending()) {
    library_.ReleaseOrReschedule();
  }
}

Library::Loaded Library::Load(const std::string& path) {
  CX_WINDOW_THREAD_ONLY();
  Loaded loaded;
  platform::LibraryHandle handle = platform::LoadSharedLibrary(path);
  if (handle == nullptr) handle = platform::LoadSharedLibrary(kBareLibraryName);
  if (handle == nullptr) return loaded;
  loaded.found = true;
  for (int index = 0; index < kEntryPointCount; ++index) {
    const EntryPointInfo& info = kEntryPoints[index];
    void* address = platform::BindSymbol(handle, info.exportName);
    entries_[index].store(address);
    if (address != nullptr) continue;
    if (info.need == CORVEX_NEEDED_TO_ATTACH && loaded.lacksNeeded == nullptr) {
      loaded.lacksNeeded = info.exportName;
    } else if (info.need == CORVEX_REPORTED_MISSING) {
      if (!loaded.lacksReported.empty()) loaded.lacksReported += ", ";
      loaded.lacksReported += info.exportName;
    }
  }
  if (loaded.lacksNeeded != nullptr) {
    UnbindAll();
    platform::ReleaseSharedLibrary(handle);
    return loaded;
  }
  runHalted_.store(false);
  backgroundThreadSeen_.store(false);
  handle_.store(handle);
  return loaded;
}

bool Library::Unload() {
  // Unbind before anything else so that no new call starts; the library is released once no
  // call is inside it any more (possibly the very call that asked for this).
  const auto running = reinterpret_cast<Corvex_running_t>(Slot(EntryPoint::Corvex_running).load());
  const auto command = reinterpret_cast<Corvex_Command_t>(Slot(EntryPoint::Corvex_Command).load());
  platform::LibraryHandle handle = handle_.exchange(nullptr);
  UnbindAll();
  if (handle == nullptr) return false;
  QueueRelease(handle, running, command);
  ReleaseOrReschedule();
  return true;
}

void Library::UnbindAll() {
  for (std::atomic<void*>& slot : entries_) slot.store(nullptr);
}

// The entry point is unbound when the library lacks it, or when a detach on another thread came
// between the caller's attachment check and the call. A detach gives the handle up before it
// unbinds and before it clears LibraryAttached, so a slot found empty by a detach shows here as
// a missing handle, not as a missing export.
void Library::ReportUnbound(EntryPoint entry) const {
  if (LibraryAttached.load() && Handle() != nullptr) {
    AppendLine(false, std::string("DError: ") + InfoOf(entry).exportName + " is not available");
  } else {
    AppendLine(false, "DError: corvex not attached");
  }
}

void Library::QueueRelease(platform::LibraryHandle handle, Corvex_running_t running,
                           Corvex_Command_t command) {
  MainWindowInUse window;
  const bool offWindowThread = window && !window->IsWindowThread();
  // Both flags are taken, whichever is set.
  const bool halted = runHalted_.exchange(false);
  const bool threadSeen = backgroundThreadSeen_.exchange(false);
  const bool runHalted = halted || threadSeen;
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingReleases_.push_back({handle, running, command, offWindowThread, runHalted});
}

// Releases now when on the window's thread and safe; otherwise leaves it to the window's thread.
// Without a window the release waits: no other thread may pull the library's code.
void Library::ReleaseOrReschedule() {
  MainWindowInUse window;
  if (!window) return;
  if (window->IsWindowThread() && ReleaseWhenSafe()) return;
  window->ScheduleReleaseCheck();
}

bool Library::ReleasePending() const {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  return !pendingReleases_.empty();
}

bool Library::ReleaseIdle(bool honourGrace) {
  // Inside a call of ours on this thread (an exit callback that asked for an immediate unload)
  // the library is neither called again nor released: the end of that call looks again.
  if (callsOnThisThread_ != 0) return !ReleasePending();
  std::vector<PendingRelease> candidates;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    candidates.swap(pendingReleases_);
  }
  // Asking the library whether its run is on happens outside the lock: its own threads may be
  // queueing a release of their own at this moment.
  std::vector<PendingRelease> waiting;
  for (PendingRelease& pending : candidates) {
    // A run left going would go on calling back, and keep the library from its release, until
    // its own end; it is halted first, whichever way the detach came.
    bool runOn = pending.running != nullptr && pending.running();
    if (runOn) pending.runSeen = true;
    if (runOn && honourGrace && !pending.haltSent && pending.command != nullptr) {
      pending.haltSent = true;
      SendHalt(pending.command);
      runOn = pending.running();
    }
    // Release only once the simulator has returned from every call and its own run has ended.
    const bool busy = CallInside() || runOn;
    const bool needsGrace = pending.detachedOffWindowThread || pending.runSeen;
    const auto now = std::chrono::steady_clock::now();
    if (busy) {
      pending.idleSince = {};
    } else if (needsGrace && pending.idleSince == decltype(now){}) {
      pending.idleSince = now;
    }
    const bool idleLongEnough =
        pending.idleSince != decltype(now){} && now - pending.idleSince >= kReleaseGrace;
    const bool graceOver = !honourGrace || !needsGrace || idleLongEnough;
    if (busy || !graceOver) {
      waiting.push_back(pending);
    } else {
      if (Handle() == nullptr) contract::ObserveRelease();
      platform::ReleaseSharedLibrary(pending.handle);
    }
  }
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingReleases_.insert(pendingReleases_.end(), waiting.begin(), waiting.end());
  return pendingReleases_.empty();
}

Library::Activity Library::CurrentActivity() {
  CX_WINDOW_THREAD_ONLY();
  Activity activity;
  activity.callsInside = callsInProgress_.load();
  std::vector<Corvex_running_t> runs;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    for (const PendingRelease& pending : pendingReleases_) runs.push_back(pending.running);
  }
  {
    CallScope scope(*this);
    runs.push_back(reinterpret_cast<Corvex_running_t>(Slot(EntryPoint::Corvex_running).load()));
    for (Corvex_running_t running : runs) {
      if (running != nullptr && running()) activity.backgroundRun = true;
    }
  }
  return activity;
}

std::string Library::Activity::AwaitedEnd() const {
  std::string what;
  if (callsInside == 1) {
    what = "1 call into corvex.dll has returned";
  } else if (callsInside > 1) {
    what = std::to_string(callsInside) + " calls into corvex.dll have returned";
  }
  if (backgroundRun) {
    if (!what.empty()) what += " and ";
    what += "the background run has ended";
  }
  return what;
}

bool Library::HaltRun() {
  CX_WINDOW_THREAD_ONLY();
  if (!Bound(EntryPoint::Corvex_running) || !Bound(EntryPoint::Corvex_Command)) return false;
  if (!Call<EntryPoint::Corvex_running>().value_or(false)) return false;
  runHalted_.store(true);
  Command(kHaltCommand);  // its result is not looked at
  return true;
}

// Counted as a call for as long as it runs, but without a CallScope: it is sent from within the
// release routine, which looks again by itself once it has returned.
void Library::SendHalt(Corvex_Command_t command) {
  CX_WINDOW_THREAD_ONLY();
  char text[sizeof kHaltCommand];
  std::memcpy(text, kHaltCommand, sizeof kHaltCommand);
  callsInProgress_++;
  callsOnThisThread_++;
  {
    contract::ObservedCall observed(EntryPoint::Corvex_Command, static_cast<const char*>(text));
    observed.Returned(command(text));
  }
  callsOnThisThread_--;
  callsInProgress_--;
}

bool Library::ReleaseWhenSafe() {
  CX_WINDOW_THREAD_ONLY();
  return ReleaseIdle(true);
}

bool Library::AwaitReleases(std::chrono::milliseconds limit) {
  CX_WINDOW_THREAD_ONLY();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ReleaseWhenSafe()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kAwaitStep);
  }
  return true;
}

void Library::ResetForTest() {
  const auto running = reinterpret_cast<Corvex_running_t>(Slot(EntryPoint::Corvex_running).load());
  platform::LibraryHandle handle = handle_.exchange(nullptr);
  UnbindAll();
  if (handle != nullptr) QueueRelease(handle, running, nullptr);
  ReleaseIdle(false);
  runHalted_.store(false);
  backgroundThreadSeen_.store(false);
}

int Command(const std::string& text) {
  std::string command = text;  // the library takes a char*; it gets a copy of its own
  return Call<EntryPoint::Corvex_Command>(command.data()).value_or(0);
}

int Circ(char** lines) { return Call<EntryPoint::Corvex_Circ>(lines).value_or(0); }

}  // namespace binding
