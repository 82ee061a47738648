// The handlers of the later handler groups, for now only their guards: each one refuses while
// nothing is attached. Each is a function of its own, to move into its group's source as it
// gets its body.
#include "binding/attachment.h"
#include "platform/thread_role.h"
#include "window/Unit1.h"

void TForm1::Button4Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
}

void TForm1::Button7Click() {
  CX_WINDOW_THREAD_ONLY();
  // Looks at its entry point, not at LibraryAttached.
  if (!binding::Simulator().Bound(binding::EntryPoint::Corvex_CurPlot)) {
    AppendToStderr("DError: no initialization");
    return;
  }
}

void TForm1::Button8Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
}

void TForm1::Button9Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
}
