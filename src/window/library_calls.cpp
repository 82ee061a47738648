#include "window/library_calls.h"

#include "binding/attachment.h"
#include "window/Unit1.h"

namespace library_calls {

namespace {

constexpr char kNotAttached[] = "DError: corvex not attached";

// The entry point is unbound when the library lacks it, or when a detach on another thread
// came between the caller's attachment check and the call.
void ReportUnbound(const char* exportName) {
  if (binding::LibraryAttached.load()) {
    binding::ReportMissingExport(exportName);
  } else {
    binding::AppendLine(false, kNotAttached);
  }
}

}  // namespace

bool Attached() {
  if (binding::LibraryAttached.load()) return true;
  binding::AppendLine(false, kNotAttached);
  return false;
}

int Command(const std::string& text) {
  std::string command = text;  // the library takes a char*; it gets a copy of its own
  binding::LibraryCall call;
  Corvex_Command_t entry = binding::EntryPoints.Corvex_Command.load();
  if (entry == nullptr) {
    ReportUnbound("Corvex_Command");
    return 0;
  }
  return entry(command.data());
}

int Circ(char** lines) {
  binding::LibraryCall call;
  Corvex_Circ_t entry = binding::EntryPoints.Corvex_Circ.load();
  if (entry == nullptr) {
    ReportUnbound("Corvex_Circ");
    return 0;
  }
  return entry(lines);
}

void DetachOnFailure(int result) {
  if (result == 1) binding::DetachLibrary(binding::DetachAsNote.load());
}

BusyIndicator::BusyIndicator(QFrame* panel) : panel_(panel) {
  TForm1::SetPanelColour(panel_, binding::kColourRed);
}

BusyIndicator::~BusyIndicator() { TForm1::SetPanelColour(panel_, binding::kColourGreen); }

}  // namespace library_calls
