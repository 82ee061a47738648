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
#include <cstdint>
#include <memory>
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
  // The same for points first to last that are all finite, or all NaN or infinite.
  void AppendFinite(long from, long to, long lowestAt, double lowValue, long highestAt,
                    double highValue);
  void AppendBad(long from, long to);
};

// A scale vector's values, shared by the traces drawn against it (the vectors of one plot), with
// what a search by time needs. It only grows.
class Scale {
 public:
  void Append(const double* values, std::size_t count);
  std::size_t Size() const { return x_.size(); }
  const std::vector<double>& Values() const { return x_; }
  // How many of the first values are finite and none smaller than the one before.
  std::size_t AscendingValues() const { return ascending_; }
  // Where in values [from, to) the first time not below x lies (to when none), for an
  // ascending stretch: by the times of every kSearchStride-th value, then within the stride.
  long LowerBound(long from, long to, double x) const;
  static constexpr long kSearchStride = 256;

 private:
  std::vector<double> x_;
  std::size_t ascending_ = 0;
  bool broken_ = false;
  std::vector<double> strideTimes_;  // the time of every kSearchStride-th value
};

// A vector's values against its scale. The two grow apart (each is read on its own), so only
// their common prefix counts as points. Traces against the same scale vector share one Scale;
// a trace takes in what its scale has grown by when its own values or scale are appended to,
// or when told to (TakeNewPoints). Copies share the scale.
class Trace {
 public:
  Trace();
  explicit Trace(std::shared_ptr<waveform::Scale> scale);

  void AppendScale(const double* values, std::size_t count);
  void AppendValues(const double* values, std::size_t count);
  // Takes in the points the scale, grown through another trace, now has values for.
  void TakeNewPoints();
  // Draws against another scale from now on, the values kept (the points are taken anew).
  void UseScale(std::shared_ptr<waveform::Scale> scale);
  const std::shared_ptr<waveform::Scale>& SharedScale() const { return scale_; }
  void Clear();

  // Remembers the points so far, so that the values after them can be taken back
  // (BackToMark) and given anew: for a trace worked out from others, whose last points may
  // change as those grow.
  void Mark();
  void BackToMark();

  std::size_t Points() const { return tally_.points; }
  const std::vector<double>& Scale() const { return scale_->Values(); }
  const std::vector<double>& Values() const { return y_; }
  // Whether every point's time is finite and none is smaller than the one before.
  bool ScaleAscending() const { return tally_.points <= scale_->AscendingValues(); }
  // Points not drawn because their time or value is NaN or infinite.
  std::size_t NonFinitePoints() const { return tally_.nonFinite; }
  // Over the points whose time and value are both finite.
  const Bounds& FiniteBounds() const { return tally_.bounds; }
  // What a logarithmic axis can show: the smallest and largest positive finite times (xMin,
  // xMax) and values (yMin, yMax); valid once any finite point has a positive time or value
  // (either pair is NaN while none of its kind is positive).
  const Bounds& PositiveBounds() const { return tally_.positive; }
  // Finite points whose time, or value, is zero or negative: a logarithmic axis leaves them out.
  std::size_t NonPositiveTimes() const { return tally_.nonPositiveTimes; }
  std::size_t NonPositiveValues() const { return tally_.nonPositiveValues; }
  // The values of points [from, to).
  Span Summary(long from, long to) const;
  // A hint that a summary with an end at point `at` is about to be read.
  void PrefetchAround(long at) const;
  // Where in points [from, to) the first time not below x lies (to when none), for an
  // ascending scale.
  long LowerBound(long from, long to, double x) const { return scale_->LowerBound(from, to, x); }

  // Summaries in levels: the lowest level's unit is kFirstUnit points, a unit of each level
  // above kFanOut units of the one below. A redraw reads at each level only the few units at
  // a pixel column's ends, and values only within the lowest units there: tens of reads a
  // column, however many points. A unit is small (its extremes and where they lie), so that
  // the summaries of several long traces stay in the caches between redraws.
  static constexpr long kFirstUnit = 16;
  static constexpr long kFanOut = 4;
  static constexpr int kLevels = 7;  // units of 16, 64, ... 65536 points

 private:
  // What a unit holds: the offsets of its lowest and highest value within it when all its
  // values are finite, else kNoFinite (none is) or kSomeFinite (some are: read from below).
  struct Unit {
    double low, high;
    std::uint32_t lowest, highest;
  };
  static constexpr std::uint32_t kNoFinite = 0xFFFFFFFF, kSomeFinite = 0xFFFFFFFE;
  // What the points so far add up to.
  struct Tally {
    std::size_t points = 0;
    std::size_t nonFinite = 0;
    Bounds bounds;
    Bounds positive;
    std::size_t nonPositiveTimes = 0, nonPositiveValues = 0;
  };

  void FoldNewPoints();
  void FoldPositive(double x, double y);
  void Collect(Span& span, long from, long to, int level) const;
  static long UnitSize(int level) { return kUnitSizes[level]; }
  static constexpr long kUnitSizes[kLevels] = {16, 64, 256, 1024, 4096, 16384, 65536};
  static constexpr bool UnitSizesFanOut() {
    for (int level = 1; level < kLevels; ++level) {
      if (kUnitSizes[level] != kUnitSizes[level - 1] * kFanOut) return false;
    }
    return kUnitSizes[0] == kFirstUnit;
  }

  std::shared_ptr<waveform::Scale> scale_;
  std::vector<double> y_;
  Tally tally_, marked_;
  std::array<std::vector<Unit>, kLevels> levels_;  // one per complete unit of each level
};

// A hint to the processor that the memory at p will be read soon.
inline void Prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Where the pixel columns of a view begin and end among the points of an ascending scale:
// worked out once for all the traces drawn against it.
struct ColumnSplit {
  long lo = 0, hi = 0;     // the points in view, [lo, hi)
  std::vector<long> ends;  // where each column ends, the first starting at lo; as many as have
                           // points
};
// For the first `points` points of the scale (no further than it ascends).
ColumnSplit SplitColumns(const Scale& scale, long points, double xFrom, double xTo, int columns,
                         bool logX = false);

// The points to draw for the view from xFrom to xTo over `columns` pixel columns, in the order
// to draw them. For an ascending scale the points just outside the view come along, so that the
// line runs on to the edges. With logX the columns are as wide as on a logarithmic axis (equal
// ratios, not equal differences; the view must then lie above zero). Replaces what `out` held.
void Decimate(const Trace& trace, double xFrom, double xTo, int columns,
              std::vector<DrawnPoint>& out, bool logX = false);
// The same for a trace with an ascending scale over a split of its scale's columns (made for
// as many points as the trace has, or more); nothing for a scale that is not ascending.
void Decimate(const Trace& trace, const ColumnSplit& split, std::vector<DrawnPoint>& out);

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
