#include "binding/attachment.h"

#include <chrono>
#include <mutex>
#include <type_traits>

#include "binding/callbacks.h"
#include "binding/window_port.h"

namespace binding {

std::atomic<platform::LibraryHandle> LibraryHandle{nullptr};
EntryPointTable EntryPoints;
std::atomic<bool> LibraryAttached{false};
std::atomic<bool> UnloadRequested{false};
std::atomic<bool> DetachAsNote{false};

namespace {

std::atomic<int> callsInProgress{0};

// A detached library waits here until it is safe to release: no call of ours inside it and its
// background run (as it reports through its own Corvex_running) not on.
struct PendingRelease {
  platform::LibraryHandle handle;
  Corvex_running_t running;
  // A detach that happened on one of the library's own threads is released only after the
  // library has looked idle for a while: that thread has just returned from our callback and may
  // still be on its way out through the library's code.
  bool detachedOffWindowThread;
  std::chrono::steady_clock::time_point idleSince{};
};
constexpr std::chrono::milliseconds kGraceAfterForeignDetach{100};
std::mutex pendingMutex;
std::vector<PendingRelease> pendingReleases;

// Visits the eleven entry points in binding order.
template <typename Visitor>
void ForEachEntryPoint(Visitor&& visit) {
  int index = 0;
  auto one = [&](auto& slot) { visit(index++, slot); };
  one(EntryPoints.Corvex_Init);
  one(EntryPoints.Corvex_Command);
  one(EntryPoints.cxGet_Vec_Info);
  one(EntryPoints.Corvex_Circ);
  one(EntryPoints.Corvex_CurPlot);
  one(EntryPoints.Corvex_AllPlots);
  one(EntryPoints.Corvex_AllVecs);
  one(EntryPoints.Corvex_running);
  one(EntryPoints.Corvex_Init_Sync);
  one(EntryPoints.Corvex_SetBkpt);
  one(EntryPoints.cxCM_Input_Path);
}

void UnbindAll() {
  ForEachEntryPoint([](int, auto& slot) { slot.store(nullptr); });
}

void QueueRelease(platform::LibraryHandle handle, Corvex_running_t running) {
  MainWindowInUse window;
  const bool offWindowThread = window && !window->IsWindowThread();
  std::lock_guard<std::mutex> lock(pendingMutex);
  pendingReleases.push_back({handle, running, offWindowThread});
}

// Releases now when on the window's thread and safe; otherwise leaves it to the window's thread.
// Without a window the release waits: no other thread may pull the library's code.
void ReleaseOrReschedule() {
  MainWindowInUse window;
  if (!window) return;
  if (window->IsWindowThread() && ReleaseWhenSafe()) return;
  window->ScheduleReleaseCheck();
}

// Binds every export by name and collects, into lacking, the missing ones that the buttons call
// without a check of their own. Corvex_CurPlot and cxCM_Input_Path are checked by their buttons;
// the two initialisation exports are reported by the caller.
void BindEntryPoints(platform::LibraryHandle handle, std::string& lacking) {
  ForEachEntryPoint([&](int index, auto& slot) {
    using Entry = typename std::decay_t<decltype(slot)>::value_type;
    void* address = platform::BindSymbol(handle, kExportNames[index]);
    slot.store(reinterpret_cast<Entry>(address));
    const std::string name = kExportNames[index];
    const bool checkedElsewhere = name == "Corvex_CurPlot" || name == "cxCM_Input_Path" ||
                                  name == "Corvex_Init" || name == "Corvex_Init_Sync";
    if (address == nullptr && !checkedElsewhere) {
      if (!lacking.empty()) lacking += ", ";
      lacking += name;
    }
  });
}

}  // namespace

LibraryCall::LibraryCall() { callsInProgress.fetch_add(1); }
LibraryCall::~LibraryCall() {
  if (callsInProgress.fetch_sub(1) == 1 && ReleasePending()) ReleaseOrReschedule();
}

bool ReleasePending() {
  std::lock_guard<std::mutex> lock(pendingMutex);
  return !pendingReleases.empty();
}

namespace {

bool ReleaseIdleLibraries(bool honourGrace) {
  std::vector<PendingRelease> candidates;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    if (callsInProgress.load() != 0) return pendingReleases.empty();
    candidates.swap(pendingReleases);
  }
  // Asking the library whether its run is on happens outside the lock: its own threads may be
  // queueing a release of their own at this moment.
  std::vector<PendingRelease> waiting;
  const auto now = std::chrono::steady_clock::now();
  for (PendingRelease& pending : candidates) {
    // Release only once the simulator has returned from every call and its own run has ended.
    const bool busy =
        callsInProgress.load() != 0 || (pending.running != nullptr && pending.running());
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
      platform::ReleaseSharedLibrary(pending.handle);
    }
  }
  std::lock_guard<std::mutex> lock(pendingMutex);
  pendingReleases.insert(pendingReleases.end(), waiting.begin(), waiting.end());
  return pendingReleases.empty();
}

}  // namespace

bool ReleaseWhenSafe() { return ReleaseIdleLibraries(true); }

void ReportMissingExport(const char* exportName) {
  AppendLine(false, std::string("DError: ") + exportName + " is not available");
}

AttachOutcome AttachLibrary(const std::string& pathToLoad) {
  // A library that is loaded but not attached is loaded and initialised anew; the earlier load
  // is given back once nothing runs in it.
  if (platform::LibraryHandle previous = LibraryHandle.exchange(nullptr)) {
    QueueRelease(previous, EntryPoints.Corvex_running.load());
    UnbindAll();
    ReleaseOrReschedule();
  }

  platform::LibraryHandle handle = platform::LoadSharedLibrary(pathToLoad);
  if (handle == nullptr) handle = platform::LoadSharedLibrary(kBareLibraryName);
  if (handle == nullptr) return AttachOutcome::NotFound;

  std::string lacking;
  BindEntryPoints(handle, lacking);
  Corvex_Init_t init = EntryPoints.Corvex_Init.load();
  Corvex_Init_Sync_t initSync = EntryPoints.Corvex_Init_Sync.load();
  if (init == nullptr || initSync == nullptr) {
    const char* missing = init == nullptr ? "Corvex_Init" : "Corvex_Init_Sync";
    UnbindAll();
    platform::ReleaseSharedLibrary(handle);
    AppendLine(false,
               std::string("DError: corvex.dll lacks the export ") + missing + ", not attached");
    return AttachOutcome::MissingInit;
  }
  LibraryHandle.store(handle);
  if (!lacking.empty()) AppendLine(false, "DWarning: corvex.dll lacks the exports " + lacking);

  WindowPort* window = MainWindow();
  {
    LibraryCall call;
    const int result = init(PrintCallback, StatusCallback, ExitCallback, DataCallback,
                            InitDataCallback, BackgroundStateCallback, window);
    if (result == 1) DetachLibrary(DetachAsNote.load());
  }
  if (LibraryHandle.load() == nullptr) {
    UnloadRequested.store(false);
    return AttachOutcome::NotAttached;
  }

  int ident = 5;
  int syncResult = 0;
  {
    LibraryCall call;
    syncResult =
        initSync(VoltageSourceCallback, CurrentSourceCallback, SyncCallback, &ident, window);
    if (syncResult == 1) DetachLibrary(DetachAsNote.load());
  }
  // A request that arrived during the two calls without being carried out is dropped.
  UnloadRequested.store(false);
  if (LibraryHandle.load() != nullptr && syncResult != 1) {
    LibraryAttached.store(true);
    return AttachOutcome::Attached;
  }
  return AttachOutcome::NotAttached;
}

void DetachLibrary(bool asNote) {
  if (!UnloadRequested.load()) return;
  // Unbind before anything else so that no new call starts; the library is released once no
  // call is inside it any more (possibly the very call that asked for this detach).
  Corvex_running_t running = EntryPoints.Corvex_running.load();
  platform::LibraryHandle handle = LibraryHandle.exchange(nullptr);
  UnbindAll();
  if (handle != nullptr) QueueRelease(handle, running);
  LibraryAttached.store(false);
  if (asNote) {
    AppendLine(true, "DNote: corvex.dll detached");
  } else {
    AppendLine(false, "DError: corvex.dll detached");
  }
  UnloadRequested.store(false);
  if (handle != nullptr) ReleaseOrReschedule();
}

void ResetAttachmentForTest() {
  platform::LibraryHandle handle = LibraryHandle.exchange(nullptr);
  Corvex_running_t running = EntryPoints.Corvex_running.load();
  UnbindAll();
  if (handle != nullptr) QueueRelease(handle, running);
  LibraryAttached.store(false);
  UnloadRequested.store(false);
  DetachAsNote.store(false);
  ReleaseIdleLibraries(false);
}

}  // namespace binding
