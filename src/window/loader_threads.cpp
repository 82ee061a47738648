// The loader threads: Source thread and Load thread do what Source file and Load file do, but
// make their one long call into the library on a worker of its own, so that the window keeps
// painting, reacting and filling its panes meanwhile.
//
// Everything is prepared on the window's thread; the worker then owns its argument, makes its
// one call, asks for the two colours of Panel2 and frees the argument. The window keeps no record
// of its workers: the call counting of the binding keeps the library mapped, and the window open,
// for as long as a worker is inside.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "binding/attachment.h"
#include "binding/window_port.h"
#include "platform/thread_role.h"
#include "platform/worker_thread.h"
#include "window/Unit1.h"
#include "window/netlist_loading.h"

using binding::EntryPoint;

namespace {

// Panel2's colour as a worker asks for it: applied on the window's thread, in the order asked
// for, behind whatever the library's threads asked before; the worker does not wait for it.
void ColourPanel2(std::uint32_t colour) {
  binding::MainWindowInUse window;
  if (window) window->SetBackgroundIndicator(colour);
}

}  // namespace

int SourceThreadProc(void* argument) {
  char* command = static_cast<char*>(argument);
  ColourPanel2(binding::kColourYellow);
  const int result = binding::Call<EntryPoint::Corvex_Command>(command).value_or(0);
  ColourPanel2(binding::kColourGreen);
  std::free(command);
  return result;  // not looked at, 1 included: a worker detaches nothing
}

int LoadThreadProc(void* argument) {
  auto* lines = static_cast<netlist::carray*>(argument);
  ColourPanel2(binding::kColourYellow);
  const int result = binding::Call<EntryPoint::Corvex_Circ>(lines->Data()).value_or(0);
  ColourPanel2(binding::kColourGreen);
  delete lines;  // every line buffer, then the array
  return result;
}

void TForm1::Button17Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  const std::string command = netlist::SourceCommand(StoredNetlistFile(*this));
  char* argument = static_cast<char*>(std::malloc(command.size() + 1));
  if (argument == nullptr) throw std::bad_alloc();
  std::memcpy(argument, command.c_str(), command.size() + 1);
  if (!platform::StartDetachedThread(&SourceThreadProc, argument)) std::free(argument);
}

void TForm1::Button18Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  const std::optional<QString> chosen = ChooseNetlistFile(*this);
  if (!chosen) return;
  // An unreadable file ends here, through the general error report, and is not remembered.
  std::optional<netlist::NetlistLines> lines = ReadChosenNetlist(*this, *chosen);
  RememberNetlistFile(*this, *chosen);
  if (!lines) return;  // refused, and said why; no .control check here
  auto* argument = new netlist::carray(lines->Lines());
  if (!platform::StartDetachedThread(&LoadThreadProc, argument)) delete argument;
}
