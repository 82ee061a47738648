// The handlers of the later handler groups, for now only their guards: each one refuses while
// nothing is attached. Each is a function of its own, to move into its group's source as it
// gets its body.
#include "binding/attachment.h"
#include "window/Unit1.h"
#include "window/library_calls.h"

void TForm1::Button4Click() {
  if (!library_calls::Attached()) return;
}

void TForm1::Button7Click() {
  // Looks at its entry point, not at LibraryAttached.
  if (binding::EntryPoints.Corvex_CurPlot.load() == nullptr) {
    AppendToStderr("DError: no initialization");
    return;
  }
}

void TForm1::Button8Click() {
  if (!library_calls::Attached()) return;
}

void TForm1::Button9Click() {
  if (!library_calls::Attached()) return;
}

void TForm1::Button17Click() {
  if (!library_calls::Attached()) return;
}

void TForm1::Button18Click() {
  if (!library_calls::Attached()) return;
}
