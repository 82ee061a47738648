// The handlers of the later handler groups, for now only their guards: each one refuses while
// nothing is attached. Each is a function of its own, to move into its group's source as it
// gets its body.
#include "binding/attachment.h"
#include "window/Unit1.h"

namespace {
constexpr char kNotAttached[] = "DError: corvex not attached";
}

void TForm1::Button4Click() {
  if (!binding::LibraryAttached) {
    AppendToStderr(kNotAttached);
    return;
  }
}

void TForm1::Button7Click() {
  // Looks at its entry point, not at LibraryAttached.
  if (binding::EntryPoints.Corvex_CurPlot.load() == nullptr) {
    AppendToStderr("DError: no initialization");
    return;
  }
}

void TForm1::Button8Click() {
  if (!binding::LibraryAttached) {
    AppendToStderr(kNotAttached);
    return;
  }
}

void TForm1::Button9Click() {
  if (!binding::LibraryAttached) {
    AppendToStderr(kNotAttached);
    return;
  }
}

void TForm1::Button17Click() {
  if (!binding::LibraryAttached) {
    AppendToStderr(kNotAttached);
    return;
  }
}

void TForm1::Button18Click() {
  if (!binding::LibraryAttached) {
    AppendToStderr(kNotAttached);
    return;
  }
}
