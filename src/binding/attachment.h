// The attachment of the simulator library: its handle, its entry points and the three flags.
//
// All of this state is shared between the window's thread and whichever thread the library uses
// to call back, so every field that a foreign thread touches is atomic. Only the window's thread
// loads and releases the library.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "binding/corvex_interface.h"
#include "platform/shared_library.h"

namespace binding {

// The eleven entry points, in binding order. Each is atomic because a detach on the library's
// thread unbinds them while the window's thread may be reading them.
struct EntryPointTable {
  std::atomic<Corvex_Init_t> Corvex_Init{nullptr};
  std::atomic<Corvex_Command_t> Corvex_Command{nullptr};
  std::atomic<cxGet_Vec_Info_t> cxGet_Vec_Info{nullptr};
  std::atomic<Corvex_Circ_t> Corvex_Circ{nullptr};
  std::atomic<Corvex_CurPlot_t> Corvex_CurPlot{nullptr};
  std::atomic<Corvex_AllPlots_t> Corvex_AllPlots{nullptr};
  std::atomic<Corvex_AllVecs_t> Corvex_AllVecs{nullptr};
  std::atomic<Corvex_running_t> Corvex_running{nullptr};
  std::atomic<Corvex_Init_Sync_t> Corvex_Init_Sync{nullptr};
  std::atomic<Corvex_SetBkpt_t> Corvex_SetBkpt{nullptr};
  std::atomic<cxCM_Input_Path_t> cxCM_Input_Path{nullptr};
};

// The export names, in binding order.
inline constexpr const char* kExportNames[11] = {
    "Corvex_Init",      "Corvex_Command",  "cxGet_Vec_Info", "Corvex_Circ",
    "Corvex_CurPlot",   "Corvex_AllPlots", "Corvex_AllVecs", "Corvex_running",
    "Corvex_Init_Sync", "Corvex_SetBkpt",  "cxCM_Input_Path"};

extern std::atomic<platform::LibraryHandle> LibraryHandle;
extern EntryPointTable EntryPoints;
extern std::atomic<bool> LibraryAttached;
extern std::atomic<bool> UnloadRequested;
extern std::atomic<bool> DetachAsNote;

// Outcome of loading, binding and initialising a library (the attach sequence after its
// dialog).
enum class AttachOutcome {
  NotFound,     // neither the path nor the bare name could be loaded
  MissingInit,  // a required initialisation export is missing; the library was released
  Attached,     // initialised; LibraryAttached is true
  NotAttached,  // loaded but an initialisation call failed or asked to be unloaded
};

// The bare name tried when the path cannot be loaded.
inline constexpr const char* kBareLibraryName = "libcorvex.so";

// Window's thread. Loads the library from pathToLoad (falling back to the bare name), binds the
// eleven entry points, reports missing ones, and initialises it with the nine callbacks and the
// main window as user data. Clears UnloadRequested at the end.
AttachOutcome AttachLibrary(const std::string& pathToLoad);

// The detach routine: does nothing unless UnloadRequested is set; otherwise unbinds every entry
// point, clears LibraryAttached, reports the detach as a note or an error and clears the
// request. The library itself is released once no call is inside it (see ReleaseWhenSafe).
void DetachLibrary(bool asNote);

// Counts a call into the library for as long as it lives. Construct it before reading the entry
// point that is about to be called; a release never happens while any call is counted.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

// Window's thread: releases the libraries whose detach has happened, if no call is inside the
// library and no background run is on. True when nothing is left waiting.
bool ReleaseWhenSafe();
// Any thread: a detached library is still waiting to be released.
bool ReleasePending();

// Reports "DError: <name> is not available" for an export the library lacks. Window's thread.
void ReportMissingExport(const char* exportName);

// Test hook: returns the attachment to its initial state, releasing whatever is loaded.
void ResetAttachmentForTest();

}  // namespace binding
