// The busy indicator Panel1 around the long calls into the simulator library that the handlers
// make on the window's thread.
#pragma once

#include <QFrame>

namespace library_calls {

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
