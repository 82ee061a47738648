// Calls into the simulator library that the handlers make on the window's thread, and the busy
// indicator Panel1 around the long ones.
#pragma once

#include <QFrame>
#include <string>

namespace library_calls {

// True while the library is attached. Otherwise appends "DError: corvex not attached" to the
// standard-error pane and gives false: the guard of every handler that calls the library.
bool Attached();

// Corvex_Command with the text as a NUL-terminated string (an empty text as an empty string,
// never a null pointer); the library's result. An unbound entry point is reported and counts
// as the result 0.
int Command(const std::string& text);

// Corvex_Circ with a line array; the library's result. Unbound: reported, result 0.
int Circ(char** lines);

// A result of exactly 1: DetachLibrary with the stored DetachAsNote, which unloads only when the
// library has asked for it. Any other result is not looked at.
void DetachOnFailure(int result);

// Turns a panel red and repaints it at once; turns it green again, repainted at once, when it
// goes out of scope, also when an error escapes the handler.
class BusyIndicator {
 public:
  explicit BusyIndicator(QFrame* panel);
  ~BusyIndicator();
  BusyIndicator(const BusyIndicator&) = delete;
  BusyIndicator& operator=(const BusyIndicator&) = delete;

 private:
  QFrame* panel_;
};

}  // namespace library_calls
