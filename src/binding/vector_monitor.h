// The vector monitor: InitDataCallback picks the vector named in Edit3 from each new plot, and
// DataCallback shows its value and the scale vector's value at every hundredth point (both
// declared with the other handlers in callbacks.h).
//
// The records come from a library that may be under development: a null text reads as the empty
// text, a vectorCount of 0 or less leaves the vector list unread, a null list or a null entry in
// one counts as absent, and a point's values are read only within the count passed with them.
#pragma once

#include <atomic>

#include "platform/local_symbol.h"

namespace binding {

// Position of the followed vector in the current plot's vector list and in each point's value
// list; -1: no vector is followed (also before the first plot description). Written by
// InitDataCallback, read by DataCallback. Kept across a detach and a new attach. Both are hidden,
// reached at a fixed distance from the code rather than through the table of addresses: the
// binding is linked into programs only.
CX_LOCAL_SYMBOL extern std::atomic<int> MonitoredIndex;
// Position of the current plot's scale vector in a point's value list; -1: not found yet.
// Reset by InitDataCallback, found by DataCallback.
CX_LOCAL_SYMBOL extern std::atomic<int> ScaleIndex;

// Points whose pointIndex is a multiple of this refresh the display.
inline constexpr int kRefreshEveryPoints = 100;

}  // namespace binding
