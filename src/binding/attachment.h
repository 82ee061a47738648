// The attachment of the simulator library: its state, the three flags, and the transitions the
// window's handlers call.
//
// The flags are read and written whole, without a lock: the exit callback writes UnloadRequested
// and DetachAsNote on the library's threads while the window's thread reads them. Everything else
// about the library (its handle, its entry points, the calls inside it) is the Library's.
#pragma once

#include <atomic>
#include <string>

#include "binding/library.h"

namespace binding {

extern std::atomic<bool> LibraryAttached;
extern std::atomic<bool> UnloadRequested;
extern std::atomic<bool> DetachAsNote;

//   Detached                 nothing loaded
//   LoadedNotAttached        loaded, but an initialisation call failed: handlers refuse to call
//   Attached                 loaded and initialised
//   AttachedUnloadPending    attached; the library asked to be unloaded at its next result of 1
enum class AttachmentState { Detached, LoadedNotAttached, Attached, AttachedUnloadPending };

// Any thread: the state as the flags show it now.
AttachmentState CurrentAttachment();

// Outcome of the attach sequence after its dialog.
enum class AttachOutcome {
  NotFound,            // neither the path nor the bare name could be loaded
  MissingInit,         // an export needed to attach is missing; the library was released
  Attached,            // initialised; LibraryAttached is true
  NotAttached,         // loaded but an initialisation call failed or asked to be unloaded
  DetachedDuringInit,  // unloaded during Corvex_Init: the attach ended there
  ReleasePending,      // an earlier library still waits for its release: nothing was loaded
};

// ---- Transitions ---------------------------------------------------------------------------

// Window's thread, when the window is created: nothing counts as attached.
void ClearAttachedOnWindowCreate();

// Window's thread, before an attach: waits, for at most a second, until the libraries of earlier
// attachments are released (their runs halted). When one still waits, appends "DWarning:
// corvex.dll is not released yet; attach again once ..." (what it waits for) and gives false:
// loaded again now, the same library would come back with its threads still at work in it.
bool ReadyToAttach();

// Window's thread. Loads the library from pathToLoad (falling back to the bare name), binds the
// eleven entry points, reports missing ones, and initialises it with the nine callbacks and the
// main window as user data. Clears UnloadRequested at the end. A library that was loaded but not
// attached is given back first; nothing is loaded while a release still waits (ReadyToAttach).
AttachOutcome AttachLibrary(const std::string& pathToLoad);

// The detach routine, on the window's thread or on the thread of an exit callback that asks for
// an immediate unload: does nothing unless UnloadRequested is set; otherwise unbinds every entry
// point, clears LibraryAttached, reports the detach as a note or an error and clears the request.
// The library's release routine then halts its background run if it is on, and releases it once
// nothing runs in it (Library), whichever route the detach came by.
void DetachLibrary(bool asNote);

// Window's thread: sends "bg_halt" when the library is attached and its background run is on, so
// that a close does not wait for the run's own end. Its result is not looked at. True when it
// was sent.
bool HaltBackgroundRun();

// Window's thread: the user's Detach. Always reports "DNote: corvex.dll detached", also when
// nothing was loaded, and ends Detached. A background run is halted and the library released
// once nothing runs in it any more, as after any detach.
void DetachOnUserRequest();

// Window's thread: a result of exactly 1 from a call whose result is looked at carries out an
// unload the library asked for (with the stored DetachAsNote). Any other result is not looked at.
void DetachOnFailure(int result);

// Window's thread, on Quit: carries out only an unload that is pending.
void CarryOutPendingUnload();

// Window's thread: true while the library is attached. Otherwise appends "DError: corvex not
// attached" to the standard-error pane and gives false: the guard of every handler that calls
// the library.
bool RequireAttached();

// Test hook: returns the attachment to its initial state, releasing whatever is loaded.
void ResetAttachmentForTest();

}  // namespace binding
