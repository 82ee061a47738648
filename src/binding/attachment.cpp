#include "binding/attachment.h"

#include "binding/callbacks.h"
#include "binding/window_port.h"
#include "platform/thread_role.h"

namespace binding {

std::atomic<bool> LibraryAttached{false};
std::atomic<bool> UnloadRequested{false};
std::atomic<bool> DetachAsNote{false};

AttachmentState CurrentAttachment() {
  if (Simulator().Handle() == nullptr) return AttachmentState::Detached;
  if (!LibraryAttached.load()) return AttachmentState::LoadedNotAttached;
  return UnloadRequested.load() ? AttachmentState::AttachedUnloadPending
                                : AttachmentState::Attached;
}

void ClearAttachedOnWindowCreate() {
  CX_WINDOW_THREAD_ONLY();
  LibraryAttached.store(false);
}

namespace {
// How long an attach waits for the library of an earlier attachment to be released.
constexpr std::chrono::seconds kAttachWaitsForRelease{1};
}  // namespace

bool ReadyToAttach() {
  CX_WINDOW_THREAD_ONLY();
  Library& library = Simulator();
  if (library.AwaitReleases(kAttachWaitsForRelease)) return true;
  const std::string awaited = library.CurrentActivity().AwaitedEnd();
  AppendLine(false, "DWarning: corvex.dll is not released yet; attach again " +
                        (awaited.empty() ? std::string("in a moment") : "once " + awaited));
  return false;
}

AttachOutcome AttachLibrary(const std::string& pathToLoad) {
  CX_WINDOW_THREAD_ONLY();
  Library& library = Simulator();
  // A library that is loaded but not attached is loaded and initialised anew; the earlier load
  // is given back once nothing runs in it.
  library.Unload();
  // Loaded again before its release, a library would come back as it is, its threads at work.
  if (!ReadyToAttach()) return AttachOutcome::ReleasePending;

  const Library::Loaded loaded = library.Load(pathToLoad);
  if (!loaded.found) return AttachOutcome::NotFound;
  if (loaded.lacksNeeded != nullptr) {
    AppendLine(false, std::string("DError: corvex.dll lacks the export ") + loaded.lacksNeeded +
                          ", not attached");
    return AttachOutcome::MissingInit;
  }
  if (!loaded.lacksReported.empty()) {
    AppendLine(false, "DWarning: corvex.dll lacks the exports " + loaded.lacksReported);
  }

  WindowPort* window = MainWindow();
  const int initResult =
      library
          .Call<EntryPoint::Corvex_Init>(PrintCallback, StatusCallback, ExitCallback, DataCallback,
                                         InitDataCallback, BackgroundStateCallback, window)
          .value_or(0);
  if (initResult == 1) DetachLibrary(DetachAsNote.load());
  if (library.Handle() == nullptr) {
    UnloadRequested.store(false);
    return AttachOutcome::DetachedDuringInit;
  }

  int ident = 5;
  const int syncResult =
      library
          .Call<EntryPoint::Corvex_Init_Sync>(VoltageSourceCallback, CurrentSourceCallback,
                                              SyncCallback, &ident, window)
          .value_or(0);
  if (syncResult == 1) DetachLibrary(DetachAsNote.load());
  // A request that arrived during the two calls without being carried out is dropped.
  UnloadRequested.store(false);
  if (library.Handle() != nullptr && syncResult != 1) {
    LibraryAttached.store(true);
    return AttachOutcome::Attached;
  }
  return AttachOutcome::NotAttached;
}

void DetachLibrary(bool asNote) {
  // The request is the guard, so a second detach for one request does nothing and reports nothing.
  if (!UnloadRequested.load()) return;
  Simulator().Unload();
  LibraryAttached.store(false);
  if (asNote) {
    AppendLine(true, "DNote: corvex.dll detached");
  } else {
    AppendLine(false, "DError: corvex.dll detached");
  }
  UnloadRequested.store(false);
}

bool HaltBackgroundRun() {
  CX_WINDOW_THREAD_ONLY();
  if (!LibraryAttached.load()) return false;
  return Simulator().HaltRun();
}

void DetachOnUserRequest() {
  CX_WINDOW_THREAD_ONLY();
  UnloadRequested.store(true);
  DetachLibrary(true);
  LibraryAttached.store(false);
  UnloadRequested.store(false);
}

void DetachOnFailure(int result) {
  CX_WINDOW_THREAD_ONLY();
  if (result == 1) DetachLibrary(DetachAsNote.load());
}

void CarryOutPendingUnload() {
  CX_WINDOW_THREAD_ONLY();
  // DetachLibrary itself checks that a request is pending; this test only keeps an unattached
  // library out.
  if (LibraryAttached.load()) DetachLibrary(true);
}

bool RequireAttached() {
  CX_WINDOW_THREAD_ONLY();
  if (LibraryAttached.load()) return true;
  AppendLine(false, "DError: corvex not attached");
  return false;
}

void ResetAttachmentForTest() {
  Simulator().ResetForTest();
  LibraryAttached.store(false);
  UnloadRequested.store(false);
  DetachAsNote.store(false);
}

}  // namespace binding
