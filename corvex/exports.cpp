// The eleven entry points. Each forwards to the one Session, which lives from load to unload,
// and none lets an exception out into its host.
#include <new>
#include <type_traits>
#include <utility>

#include "corvex_interface.h"
#include "session.h"

// Declared from the interface's one list with their declared types: a definition below of
// another shape does not compile.
CORVEX_ENTRY_POINTS(CORVEX_DECLARE_EXPORT)

// Exported as declared above (on Windows, the declarations' marks make these the DLL's only
// exports).
#if defined(_WIN32)
#define CORVEX_EXPORT extern "C"
#else
#define CORVEX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

corvex::Session* session = nullptr;

// Created when the library is loaded; destroyed when it is unloaded. The library is unloaded only
// once its threads have left it (they keep it loaded meanwhile), so the unload waits for nothing:
// under a loader lock a thread could neither end nor start. All state hangs off this one object.
// Without the memory for it, there is no session and every entry point fails. A session that a
// thread still works in when the process ends is left to it.
__attribute__((constructor)) void LoadLibrary() {
  try {
    session = new corvex::Session();
  } catch (const std::bad_alloc&) {
  }
}
__attribute__((destructor)) void UnloadLibrary() {
  corvex::Session* closed = std::exchange(session, nullptr);
  if (closed && closed->Close()) delete closed;
}

// The session's answer, or failure when the call fails on the way (see Session::Shield).
template <class R, class F>
R Call(R failure, F&& body) {
  return session ? session->Shield(failure, std::forward<F>(body)) : failure;
}

}  // namespace

CORVEX_EXPORT int Corvex_Init(PrintCallback print, StatusCallback status, ExitCallback exit,
                              DataCallback data, InitDataCallback initData,
                              BackgroundStateCallback background, void* userData) {
  if (!session) {
    char line[] = "stderr Error: out of memory";
    if (print) print(line, 0, userData);
    return 1;
  }
  return Call(
      1, [&] { return session->Init(print, status, exit, data, initData, background, userData); });
}

CORVEX_EXPORT int Corvex_Command(char* command) {
  return Call(1, [&] { return session->Command(command); });
}

CORVEX_EXPORT VectorData* cxGet_Vec_Info(char* qualifiedVectorName) {
  return Call<VectorData*>(nullptr, [&] { return session->VectorInfo(qualifiedVectorName); });
}

CORVEX_EXPORT int Corvex_Circ(char** lines) {
  return Call(1, [&] { return session->Circ(lines); });
}

CORVEX_EXPORT char* Corvex_CurPlot(void) {
  return Call<char*>(nullptr, [&] { return session->CurrentPlot(); });
}

CORVEX_EXPORT char** Corvex_AllPlots(void) {
  return Call<char**>(nullptr, [&] { return session->AllPlots(); });
}

CORVEX_EXPORT char** Corvex_AllVecs(char* plotName) {
  return Call<char**>(nullptr, [&] { return session->AllVectors(plotName); });
}

CORVEX_EXPORT bool Corvex_running(void) { return session && session->Running(); }

CORVEX_EXPORT int Corvex_Init_Sync(VoltageSourceCallback voltage, CurrentSourceCallback current,
                                   SyncCallback sync, int* ident, void* userData) {
  return Call(1, [&] { return session->InitSync(voltage, current, sync, ident, userData); });
}

CORVEX_EXPORT int Corvex_SetBkpt(double time) {
  return Call(1, [&] { return session->SetBreakpoint(time); });
}

CORVEX_EXPORT int cxCM_Input_Path(char* directory) {
  return Call(1, [&] { return session->SetInputPath(directory); });
}

// The exports have exactly the shapes the host binds them with.
#define CX_CHECK_EXPORT(name, type, need) static_assert(std::is_same_v<decltype(&name), type>);
CORVEX_ENTRY_POINTS(CX_CHECK_EXPORT)
#undef CX_CHECK_EXPORT
