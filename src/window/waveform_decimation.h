// A waveform's points and their reduction to what a plot of a given pixel width can show.
//
// Widget-free: the waveform window feeds a Trace as the library's vector grows, and draws what
// Decimate gives for the view. Decimate keeps, per pixel column, the first, lowest, highest and
// last point, so the line drawn through them covers the same pixels as the line through all
// points: no peak is lost at any zoom. The trace keeps a summary of every block of values as
// they arrive, so a redraw reads blocks, not values, where a column spans many of them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace waveform {

// A point to draw; a y that is NaN breaks the line there.
struct DrawnPoint {
  double x;
  double y;
};

// The smallest and largest finite times and values of a trace; valid once any point is finite.
struct Bounds {
  bool valid = false;
  double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
};

// What a run of points holds: the indexes of its first, last, lowest and highest finite value
// and of its first and last value that is NaN or infinite; -1 where there is none. The lowest
// and highest values come along, so that joining two runs reads no values.
struct Span {
  long first = -1, last = -1, lowest = -1, highest = -1, firstBad = -1, lastBad = -1;
  double low = 0, high = 0;  // the values at lowest and highest

  void Add(long i, const double* y);
  // Appends the summary of the points right after this run's.
  void Append(const Span& later);
};

// A vector's values against its scale. The two grow apart (each is read on its own), so only
// their common prefix counts as points.
class Trace {
 public:
  void AppendScale(const double* values, std::size_t count);
  void AppendValues(const double* values, std::size_t count);
  void Clear();

  std::size_t Points() const;
  const std::vector<double>& Scale() const { return x_; }
  const std::vector<double>& Values() const { return y_; }
  // Whether every point's time is finite and none is smaller than the one before.
  bool ScaleAscending() const { return ascending_; }
  // Points not drawn because their time or value is NaN or infinite.
  std::size_t NonFinitePoints() const { return nonFinite_; }
  // Over the points whose time and value are both finite.
  const Bounds& FiniteBounds() const { return bounds_; }
  // What a logarithmic axis can show: the smallest and largest positive finite times (xMin,
  // xMax) and values (yMin, yMax); valid once any finite point has a positive time or value
  // (either pair is NaN while none of its kind is positive).
  const Bounds& PositiveBounds() const { return positive_; }
  // Finite points whose time, or value, is zero or negative: a logarithmic axis leaves them out.
  std::size_t NonPositiveTimes() const { return nonPositiveTimes_; }
  std::size_t NonPositiveValues() const { return nonPositiveValues_; }
  // The values of points [from, to).
  Span Summary(long from, long to) const;

  // Summaries in levels: a level's unit is kFanOut units of the level below, the lowest one's
  // kFanOut points. A redraw reads at each level only the units at a pixel column's ends, and
  // values only within the lowest units there: tens of reads a column, however many points.
  static constexpr long kFanOut = 16;
  static constexpr int kLevels = 4;  // units of 16, 256, 4096 and 65536 points
  // Where in points [from, to) the first time not below x lies (to when none), for an
  // ascending scale: by the times of every kSearchStride-th point, then within the stride.
  long LowerBound(long from, long to, double x) const;
  static constexpr long kSearchStride = 256;

 private:
  void FoldNewPoints();
  void FoldPositive(double x, double y);

  std::vector<double> x_, y_;
  std::size_t folded_ = 0;  // points already in ascending_, nonFinite_ and bounds_
  bool ascending_ = true;
  std::size_t nonFinite_ = 0;
  Bounds bounds_;
  Bounds positive_;
  std::size_t nonPositiveTimes_ = 0, nonPositiveValues_ = 0;
  void Collect(Span& span, long from, long to, int level) const;

  std::array<std::vector<Span>, kLevels> levels_;  // one per complete unit of each level
  std::vector<double> strideTimes_;                // the time of every kSearchStride-th point
};

// The points to draw for the view from xFrom to xTo over `columns` pixel columns, in the order
// to draw them. For an ascending scale the points just outside the view come along, so that the
// line runs on to the edges. With logX the columns are as wide as on a logarithmic axis (equal
// ratios, not equal differences; the view must then lie above zero). Replaces what `out` held.
void Decimate(const Trace& trace, double xFrom, double xTo, int columns,
              std::vector<DrawnPoint>& out, bool logX = false);

// Makes drawn points fit logarithmic axes: a point whose time is not positive is dropped, one
// whose value is not positive breaks the line (its value becomes NaN).
void LeaveOutNonPositive(std::vector<DrawnPoint>& points, bool logX, bool logY);

// The index of the point whose time is nearest to x (ascending scale: by binary search), or -1
// when the trace has no point with a finite time.
long NearestPoint(const Trace& trace, double x);

// An engineering prefix for numbers of about this magnitude: the factor to divide by and its
// letter ("m" for 1e-3, "u" for 1e-6, "" for 1, "k" for 1e3 ...).
struct EngineeringPrefix {
  double factor;
  const char* letter;
};
EngineeringPrefix PrefixFor(double magnitude);

// The unit of a scale vector by its name: "s" for time, "Hz" for frequency, else none.
std::string ScaleUnit(const std::string& scaleName);

// A value with up to six significant digits, an engineering prefix and the unit ("1.25 ms");
// without a unit the plain number.
std::string EngineeringText(double value, const std::string& unit);

// A number with up to `digits` significant digits and a point as decimal separator.
std::string ShortNumberText(double value, int digits);

// A number as text with a point as decimal separator, whatever the locale: the shortest text
// that reads back as the same double.
std::string NumberText(double value);

}  // namespace waveform
