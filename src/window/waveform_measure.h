// What the waveform window works out from its traces: measurements over a stretch of time, the
// difference of two traces, values between points and the steps of a cursor.
//
// Widget-free, over the Trace the window draws. A trace is the line through its points, so
// everything here is taken from that line: values between two points lie on the straight line
// between them, and mean, RMS and integral weigh each point by the scale's steps beside it (the
// points of a transient run are not evenly spaced), not by one each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "window/waveform_decimation.h"

namespace waveform {

// Measurements of one trace over the points whose times lie in a stretch.
struct Measurement {
  std::size_t points = 0;   // finite points measured
  double from = 0, to = 0;  // the times of the first and the last of them
  double minimum = 0, maximum = 0, peakToPeak = 0;
  // Of the line through the points, over the time it spans (the segments beside a NaN or
  // infinite value are left out of it). NaN when the scale is not ascending: a step back in
  // time has no weight. A stretch of one time alone (a single point) gives the plain mean and
  // RMS of its values and an integral of 0.
  double mean = 0, rms = 0, integral = 0;
};

// Over the points with from <= time <= to (the two in either order); nothing when no finite
// point lies there.
std::optional<Measurement> Measure(const Trace& trace, double from, double to);

// The value of the line through the points at time x, for an ascending scale: NaN outside the
// points' times, between two points of which one is not finite, or when the scale is not
// ascending. At a time that several points share (a step), the last of them.
double ValueAt(const Trace& trace, double x);

// The difference first - second on the first trace's points, the second one's values taken by
// linear interpolation (ValueAt). Points of the first outside the second's times get NaN.
struct Difference {
  Trace trace;
  long largestAt = -1;      // index of the largest absolute difference; -1 when every one is NaN
  double largest = 0;       // that difference, with its sign
  std::size_t outside = 0;  // points of the first trace outside the second's times
};
Difference Subtract(const Trace& first, const Trace& second);

// The same difference kept up to date as the two traces grow. An update works out the first
// trace's new points, and those of its last points whose value can still change: the ones at
// or after the second trace's last time, where its new points fall. The difference's trace
// draws against the first trace's scale.
class RunningDifference {
 public:
  // Brings `into`, the difference's trace (the same one at every update), up to date.
  void Update(const Trace& first, const Trace& second, Trace& into);
  long LargestAt() const { return largestAt_; }
  double Largest() const { return largest_; }
  std::size_t Outside() const { return outside_; }
  // How many of the first trace's points the last update worked out.
  std::size_t LastWorked() const { return lastWorked_; }

 private:
  // Of the points that can no longer change, and of all of them.
  long keptLargestAt_ = -1, largestAt_ = -1;
  double keptLargest_ = 0, largest_ = 0;
  std::size_t keptOutside_ = 0, outside_ = 0;
  std::size_t kept_ = 0, lastWorked_ = 0;
  bool secondAscended_ = false;  // whether the second trace's scale ascended when last seen
  bool started_ = false;
};

// The index `steps` points on (back when negative) from point `from`, skipping points whose
// time or value is not finite, and stopping at either end; -1 for a trace without such points.
long StepPoint(const Trace& trace, long from, int steps);

// The nearest point to time x whose time and value are both finite; -1 when there is none.
long NearestFinitePoint(const Trace& trace, double x);

// The unit of 1 / (difference of two scale values): "Hz" for "s" and "s" for "Hz", else none.
std::string InverseUnit(const std::string& unit);

}  // namespace waveform
