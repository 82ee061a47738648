#include "binding/library.h"

#include "binding/attachment.h"
#include "binding/window_port.h"
#include "platform/thread_role.h"

namespace binding {

namespace {
constexpr std::chrono::milliseconds kGraceAfterForeignDetach{100};
}  // namespace

Library& Simulator() {
  static Library library;
  return library;
}

Library::CallScope::~CallScope() {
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
  handle_.store(handle);
  return loaded;
}

bool Library::Unload() {
  // Unbind before anything else so that no new call starts; the library is released once no
  // call is inside it any more (possibly the very call that asked for this).
  const auto running = reinterpret_cast<Corvex_running_t>(Slot(EntryPoint::Corvex_running).load());
  platform::LibraryHandle handle = handle_.exchange(nullptr);
  UnbindAll();
  if (handle == nullptr) return false;
  QueueRelease(handle, running);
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

void Library::QueueRelease(platform::LibraryHandle handle, Corvex_running_t running) {
  MainWindowInUse window;
  const bool offWindowThread = window && !window->IsWindowThread();
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingReleases_.push_back({handle, running, offWindowThread});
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
  std::vector<PendingRelease> candidates;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (CallInside()) return pendingReleases_.empty();
    candidates.swap(pendingReleases_);
  }
  // Asking the library whether its run is on happens outside the lock: its own threads may be
  // queueing a release of their own at this moment.
  std::vector<PendingRelease> waiting;
  const auto now = std::chrono::steady_clock::now();
  for (PendingRelease& pending : candidates) {
    // Release only once the simulator has returned from every call and its own run has ended.
    const bool busy = CallInside() || (pending.running != nullptr && pending.running());
    if (busy) {
      pending.idleSince = {};
    } else if (pending.detachedOffWindowThread && pending.idleSince == decltype(now){}) {
      pending.idleSince = now;
    }
    const bool idleLongEnough =
        pending.idleSince != decltype(now){} && now - pending.idleSince >= kGraceAfterForeignDetach;
    const bool graceOver = !honourGrace || !pending.detachedOffWindowThread || idleLongEnough;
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

bool Library::ReleaseWhenSafe() {
  CX_WINDOW_THREAD_ONLY();
  return ReleaseIdle(true);
}

void Library::ResetForTest() {
  const auto running = reinterpret_cast<Corvex_running_t>(Slot(EntryPoint::Corvex_running).load());
  platform::LibraryHandle handle = handle_.exchange(nullptr);
  UnbindAll();
  if (handle != nullptr) QueueRelease(handle, running);
  ReleaseIdle(false);
}

int Command(const std::string& text) {
  std::string command = text;  // the library takes a char*; it gets a copy of its own
  return Call<EntryPoint::Corvex_Command>(command.data()).value_or(0);
}

int Circ(char** lines) { return Call<EntryPoint::Corvex_Circ>(lines).value_or(0); }

}  // namespace binding
