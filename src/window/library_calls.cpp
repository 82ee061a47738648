/*
 * Ties a panel's colour to a scope; the panel must outlive the indicator, whose destructor uses
 * it.
 */
#include "window/library_calls.h"

#include "window/Unit1.h"

namespace library_calls {

BusyIndicator::BusyIndicator(QFrame* panel) : panel_(panel) {
  TForm1::SetPanelColour(panel_, binding::kColourRed);
}

BusyIndicator::~BusyIndicator() { TForm1::SetPanelColour(panel_, binding::kColourGreen); }

}  // namespace library_calls
