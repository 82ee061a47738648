#include "window/waveform_decimation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace waveform {

namespace {

constexpr double kBreak = std::numeric_limits<double>::quiet_NaN();

// Where the pixel columns of a view end: at equal differences of time on a linear axis, at equal
// ratios on a logarithmic one.
class ColumnEdges {
 public:
  ColumnEdges(double from, double to, int columns, bool log)
      : log_(log && from > 0 && to > 0),
        from_(log_ ? std::log(from) : from),
        perColumn_((log_ ? std::log(to) - std::log(from) : to - from) / columns),
        columns_(columns) {}
  // The time at the right edge of column c.
  double End(int c) const {
    const double at = from_ + (c + 1) * perColumn_;
    return log_ ? std::exp(at) : at;
  }
  int ColumnOf(double x) const {
    if (!(perColumn_ > 0)) return 0;
    const double at = ((log_ ? std::log(x) : x) - from_) / perColumn_;
    return std::clamp(static_cast<int>(at), 0, columns_ - 1);
  }

 private:
  bool log_;
  double from_, perColumn_;
  int columns_;
};

// The first index in [from, to) whose time is not below x (to when none), for ascending times,
// searched outward from a guess: a column usually holds about as many points as the one
// before it, so the search stays near where it starts.
long Gallop(const double* xs, long from, long to, double x, long guess) {
  guess = std::clamp(guess, from, to - 1);
  long below = from, above = to;  // the answer lies in [below, above]
  if (xs[guess] >= x) {
    above = guess;
    for (long step = 1; guess - step > from; step *= 2) {
      if (xs[guess - step] < x) {
        below = guess - step + 1;
        break;
      }
      above = guess - step;
    }
  } else {
    below = guess + 1;
    for (long step = 1; guess + step < to; step *= 2) {
      if (xs[guess + step] >= x) {
        above = guess + step;
        break;
      }
      below = guess + step + 1;
    }
  }
  return std::lower_bound(xs + below, xs + above, x) - xs;
}

// The run's finite points in the order they come, each once. The lowest and highest values
// come from the summary: only their times are read from the scale.
void EmitFinite(const Span& c, const double* x, const double* y, std::vector<DrawnPoint>& out) {
  if (c.first < 0) return;
  struct Emitted {
    long at;
    double value;
  };
  Emitted order[4] = {
      {c.first, y[c.first]}, {c.lowest, c.low}, {c.highest, c.high}, {c.last, y[c.last]}};
  std::sort(order, order + 4, [](const Emitted& a, const Emitted& b) { return a.at < b.at; });
  for (int k = 0; k < 4; ++k) {
    if (k > 0 && order[k].at == order[k - 1].at) continue;
    out.push_back({x[order[k].at], order[k].value});
  }
}

void EmitPoint(const double* x, const double* y, long i, std::vector<DrawnPoint>& out) {
  out.push_back({x[i], std::isfinite(y[i]) ? y[i] : kBreak});
}

// Ascending scale: each column is a contiguous run of indexes, read through the trace's
// summaries. All columns are summed up before any point is emitted: the summaries of one
// column do not wait for the reads of the one before, and the times of the extremes, far apart
// in memory, are fetched together rather than one after another.
void DecimateAscending(const Trace& trace, const ColumnSplit& split, std::vector<DrawnPoint>& out) {
  const double* x = trace.Scale().data();
  const double* y = trace.Values().data();
  const long n = static_cast<long>(trace.Points());
  const long lo = std::min(split.lo, n), hi = std::min(split.hi, n);
  if (lo > 0) EmitPoint(x, y, lo - 1, out);
  thread_local std::vector<Span> columns;
  columns.clear();
  // What a column's ends read is fetched a few columns ahead.
  constexpr std::size_t kAhead = 6;
  for (std::size_t c = 0; c < kAhead && c < split.ends.size(); ++c) {
    trace.PrefetchAround(std::min(split.ends[c], hi));
  }
  long start = lo;
  for (std::size_t c = 0; c < split.ends.size() && start < hi; ++c) {
    if (c + kAhead < split.ends.size()) trace.PrefetchAround(std::min(split.ends[c + kAhead], hi));
    const long end = std::min(split.ends[c], hi);
    columns.push_back(trace.Summary(start, end));
    Prefetch(x + std::max(columns.back().lowest, 0L));
    Prefetch(x + std::max(columns.back().highest, 0L));
    start = end;
  }
  start = lo;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const long end = std::min(split.ends[c], hi);
    const Span& column = columns[c];
    if (column.firstBad < 0) {
      EmitFinite(column, x, y, out);
    } else {
      // The line breaks where values are missing. Within one pixel column the values between
      // the first and the last missing one are drawn as one stroke of their own, so that no
      // extreme among them is lost.
      EmitFinite(trace.Summary(start, column.firstBad), x, y, out);
      out.push_back({x[column.firstBad], kBreak});
      const Span inner = trace.Summary(column.firstBad + 1, column.lastBad);
      if (inner.first >= 0) {
        EmitFinite(inner, x, y, out);
        out.push_back({x[column.lastBad], kBreak});
      }
      EmitFinite(trace.Summary(column.lastBad + 1, end), x, y, out);
    }
    start = end;
  }
  if (hi < n) EmitPoint(x, y, hi, out);
}

// Any scale: every point goes to the column of its time; the columns are drawn left to right.
void DecimateUnordered(const double* x, const double* y, long n, double xFrom, double xTo,
                       int columns, bool logX, std::vector<DrawnPoint>& out) {
  std::vector<Span> bins(static_cast<std::size_t>(columns));
  const ColumnEdges edges(xFrom, xTo, columns, logX);
  for (long i = 0; i < n; ++i) {
    if (!(x[i] >= xFrom && x[i] <= xTo)) continue;  // also leaves out a NaN time
    bins[edges.ColumnOf(x[i])].Add(i, y);
  }
  for (const Span& column : bins) {
    EmitFinite(column, x, y, out);
    if (column.firstBad >= 0) out.push_back({out.empty() ? xFrom : out.back().x, kBreak});
  }
}

}  // namespace

// ---- Span and Trace
// -------------------------------------------------------------------------------------

void Span::Add(long i, const double* y) {
  const double v = y[i];
  if (!std::isfinite(v)) {
    if (firstBad < 0) firstBad = i;
    lastBad = i;
    return;
  }
  if (first < 0) {
    first = lowest = highest = last = i;
    low = high = v;
    return;
  }
  if (v < low) lowest = i, low = v;
  if (v > high) highest = i, high = v;
  last = i;
}

void Span::Append(const Span& later) {
  if (later.first >= 0) {
    if (first < 0) {
      first = later.first, lowest = later.lowest, highest = later.highest;
      low = later.low, high = later.high;
    } else {
      if (later.low < low) lowest = later.lowest, low = later.low;
      if (later.high > high) highest = later.highest, high = later.high;
    }
    last = later.last;
  }
  if (later.firstBad >= 0) {
    if (firstBad < 0) firstBad = later.firstBad;
    lastBad = later.lastBad;
  }
}

void Span::AppendFinite(long from, long to, long lowestAt, double lowValue, long highestAt,
                        double highValue) {
  if (first < 0) {
    first = from, lowest = lowestAt, highest = highestAt;
    low = lowValue, high = highValue;
  } else {
    if (lowValue < low) lowest = lowestAt, low = lowValue;
    if (highValue > high) highest = highestAt, high = highValue;
  }
  last = to;
}

void Span::AppendBad(long from, long to) {
  if (firstBad < 0) firstBad = from;
  lastBad = to;
}

// ---- Scale -------------------------------------------------------------------------------------

void Scale::Append(const double* values, std::size_t count) {
  x_.insert(x_.end(), values, values + count);
  for (std::size_t i = ascending_; !broken_ && i < x_.size(); ++i) {
    if (!std::isfinite(x_[i]) || (i > 0 && !(x_[i] >= x_[i - 1]))) {
      broken_ = true;
    } else {
      ascending_ = i + 1;
    }
  }
  for (long k = static_cast<long>(strideTimes_.size());
       k * kSearchStride < static_cast<long>(x_.size()); ++k) {
    strideTimes_.push_back(x_[k * kSearchStride]);
  }
}

long Scale::LowerBound(long from, long to, double x) const {
  const double* xs = x_.data();
  // The strides whose first point lies inside (from, to).
  const long s0 = from / kSearchStride + 1;
  const long s1 = std::min((to - 1) / kSearchStride + 1, static_cast<long>(strideTimes_.size()));
  if (s0 >= s1) return std::lower_bound(xs + from, xs + to, x) - xs;
  // The first of them that starts at x or after: the point lies in the stride before it.
  const long s = std::lower_bound(strideTimes_.begin() + s0, strideTimes_.begin() + s1, x) -
                 strideTimes_.begin();
  const long lo = s > s0 ? (s - 1) * kSearchStride : from;
  const long hi = s < s1 ? s * kSearchStride + 1 : to;
  return std::lower_bound(xs + lo, xs + hi, x) - xs;
}

// ---- Trace -------------------------------------------------------------------------------------

Trace::Trace() : scale_(std::make_shared<waveform::Scale>()) {}

Trace::Trace(std::shared_ptr<waveform::Scale> scale) : scale_(std::move(scale)) {
  if (!scale_) scale_ = std::make_shared<waveform::Scale>();
}

void Trace::AppendScale(const double* values, std::size_t count) {
  scale_->Append(values, count);
  FoldNewPoints();
}

void Trace::AppendValues(const double* values, std::size_t count) {
  y_.insert(y_.end(), values, values + count);
  FoldNewPoints();
}

void Trace::TakeNewPoints() { FoldNewPoints(); }

void Trace::UseScale(std::shared_ptr<waveform::Scale> scale) {
  std::vector<double> values = std::move(y_);
  *this = Trace(std::move(scale));
  AppendValues(values.data(), values.size());
}

void Trace::Clear() { *this = Trace(); }

void Trace::Mark() { marked_ = tally_; }

void Trace::BackToMark() {
  tally_ = marked_;
  y_.resize(tally_.points);
  for (int level = 0; level < kLevels; ++level) {
    const std::size_t units = tally_.points / static_cast<std::size_t>(UnitSize(level));
    if (levels_[level].size() > units) levels_[level].resize(units);
  }
}

void Trace::FoldNewPoints() {
  static_assert(UnitSizesFanOut());
  const std::size_t n = std::min(scale_->Size(), y_.size());
  if (n <= tally_.points) return;
  const double* xs = scale_->Values().data();
  Tally& t = tally_;
  for (std::size_t i = t.points; i < n; ++i) {
    const double x = xs[i], y = y_[i];
    if (!std::isfinite(x) || !std::isfinite(y)) {
      ++t.nonFinite;
      continue;
    }
    FoldPositive(x, y);
    if (!t.bounds.valid) {
      t.bounds = {true, x, x, y, y};
      continue;
    }
    t.bounds.xMin = std::min(t.bounds.xMin, x);
    t.bounds.xMax = std::max(t.bounds.xMax, x);
    t.bounds.yMin = std::min(t.bounds.yMin, y);
    t.bounds.yMax = std::max(t.bounds.yMax, y);
  }
  t.points = n;
  // The lowest level from the values, each level above from the one below.
  for (long u = static_cast<long>(levels_[0].size()); u < static_cast<long>(n) / kFirstUnit; ++u) {
    Span span;
    for (long i = u * kFirstUnit; i < (u + 1) * kFirstUnit; ++i) span.Add(i, y_.data());
    Unit unit{span.low, span.high, kSomeFinite, kSomeFinite};
    if (span.first < 0) {
      unit.lowest = unit.highest = kNoFinite;
    } else if (span.firstBad < 0) {
      unit.lowest = static_cast<std::uint32_t>(span.lowest - u * kFirstUnit);
      unit.highest = static_cast<std::uint32_t>(span.highest - u * kFirstUnit);
    }
    levels_[0].push_back(unit);
  }
  for (int level = 1; level < kLevels; ++level) {
    const std::vector<Unit>& below = levels_[level - 1];
    std::vector<Unit>& units = levels_[level];
    const long belowSize = UnitSize(level - 1);
    for (long u = static_cast<long>(units.size()); u < static_cast<long>(below.size()) / kFanOut;
         ++u) {
      Unit unit = below[u * kFanOut];
      for (long b = 1; b < kFanOut; ++b) {
        const Unit& part = below[u * kFanOut + b];
        const std::uint32_t offset = static_cast<std::uint32_t>(b * belowSize);
        if (unit.lowest == kNoFinite && part.lowest == kNoFinite) continue;
        if (unit.lowest >= kSomeFinite || part.lowest >= kSomeFinite) {
          unit.lowest = unit.highest = kSomeFinite;
          continue;
        }
        if (part.low < unit.low) unit.low = part.low, unit.lowest = part.lowest + offset;
        if (part.high > unit.high) unit.high = part.high, unit.highest = part.highest + offset;
      }
      units.push_back(unit);
    }
  }
}

void Trace::FoldPositive(double x, double y) {
  Tally& t = tally_;
  if (!(x > 0)) ++t.nonPositiveTimes;
  if (!(y > 0)) ++t.nonPositiveValues;
  if (!(x > 0) && !(y > 0)) return;
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  if (!t.positive.valid) t.positive = {true, kNone, kNone, kNone, kNone};
  // A NaN bound (none of its kind yet) gives way to the first positive one.
  if (x > 0) {
    t.positive.xMin = std::isnan(t.positive.xMin) ? x : std::min(t.positive.xMin, x);
    t.positive.xMax = std::isnan(t.positive.xMax) ? x : std::max(t.positive.xMax, x);
  }
  if (y > 0) {
    t.positive.yMin = std::isnan(t.positive.yMin) ? y : std::min(t.positive.yMin, y);
    t.positive.yMax = std::isnan(t.positive.yMax) ? y : std::max(t.positive.yMax, y);
  }
}

void Trace::PrefetchAround(long at) const {
  if (at < 0 || at >= static_cast<long>(y_.size())) return;
  Prefetch(y_.data() + at);
  for (int level = 0; level < kLevels; ++level) {
    const std::size_t u = static_cast<std::size_t>(at / UnitSize(level));
    if (u < levels_[level].size()) Prefetch(levels_[level].data() + u);
  }
}

Span Trace::Summary(long from, long to) const {
  Span span;
  Collect(span, from, to, kLevels - 1);
  return span;
}

// Appends to span the points [from, to): the complete units of this level within them, and
// what lies before and after those from the levels below. A unit with some values that are
// not finite is read from below, where it is split by them.
void Trace::Collect(Span& span, long from, long to, int level) const {
  if (level < 0) {
    for (long i = from; i < to; ++i) span.Add(i, y_.data());
    return;
  }
  const long size = UnitSize(level);
  const std::vector<Unit>& units = levels_[level];
  const long first = (from + size - 1) / size;
  const long end = std::min(to / size, static_cast<long>(units.size()));
  if (first >= end) {
    Collect(span, from, to, level - 1);
    return;
  }
  Collect(span, from, first * size, level - 1);
  for (long u = first; u < end; ++u) {
    const Unit& unit = units[u];
    const long at = u * size;
    if (unit.lowest < kSomeFinite) {
      span.AppendFinite(at, at + size - 1, at + unit.lowest, unit.low, at + unit.highest,
                        unit.high);
    } else if (unit.lowest == kNoFinite) {
      span.AppendBad(at, at + size - 1);
    } else {
      Collect(span, at, at + size, level - 1);
    }
  }
  Collect(span, end * size, to, level - 1);
}

// ---- Decimation --------------------------------------------------------------------------------

ColumnSplit SplitColumns(const Scale& scale, long points, double xFrom, double xTo, int columns,
                         bool logX) {
  ColumnSplit split;
  points = std::min(points, static_cast<long>(scale.AscendingValues()));
  if (points <= 0 || columns < 1 || !(xTo >= xFrom)) return split;
  const double* x = scale.Values().data();
  split.lo = scale.LowerBound(0, points, xFrom);
  split.hi = std::upper_bound(x + split.lo, x + points, xTo) - x;
  const ColumnEdges edges(xFrom, xTo, columns, logX);
  split.ends.reserve(static_cast<std::size_t>(columns));
  long start = split.lo, width = 0;
  for (int c = 0; c < columns && start < split.hi; ++c) {
    // Where the column after this one is likely to end, fetched while this one is searched.
    Prefetch(x + std::min(start + 2 * width, split.hi - 1));
    const long end =
        c == columns - 1 ? split.hi : Gallop(x, start, split.hi, edges.End(c), start + width);
    width = end - start;
    split.ends.push_back(end);
    start = end;
  }
  return split;
}

void Decimate(const Trace& trace, const ColumnSplit& split, std::vector<DrawnPoint>& out) {
  out.clear();
  if (trace.Points() == 0 || !trace.ScaleAscending()) return;
  DecimateAscending(trace, split, out);
}

void Decimate(const Trace& trace, double xFrom, double xTo, int columns,
              std::vector<DrawnPoint>& out, bool logX) {
  out.clear();
  const long n = static_cast<long>(trace.Points());
  if (n == 0 || columns < 1 || !(xTo >= xFrom)) return;
  if (trace.ScaleAscending()) {
    DecimateAscending(trace, SplitColumns(*trace.SharedScale(), n, xFrom, xTo, columns, logX), out);
  } else {
    DecimateUnordered(trace.Scale().data(), trace.Values().data(), n, xFrom, xTo, columns, logX,
                      out);
  }
}

void LeaveOutNonPositive(std::vector<DrawnPoint>& points, bool logX, bool logY) {
  if (logX) {
    std::erase_if(points, [](const DrawnPoint& p) { return !(p.x > 0); });
  }
  if (logY) {
    for (DrawnPoint& p : points) {
      if (!(p.y > 0)) p.y = kBreak;
    }
  }
}

long NearestPoint(const Trace& trace, double x) {
  const long n = static_cast<long>(trace.Points());
  const std::vector<double>& xs = trace.Scale();
  if (n == 0 || !std::isfinite(x)) return -1;
  if (trace.ScaleAscending()) {
    const long after = std::lower_bound(xs.begin(), xs.begin() + n, x) - xs.begin();
    if (after == 0) return 0;
    if (after == n) return n - 1;
    // Midway between two times, the earlier point wins.
    return x - xs[after - 1] <= xs[after] - x ? after - 1 : after;
  }
  long best = -1;
  for (long i = 0; i < n; ++i) {
    if (std::isfinite(xs[i]) && (best < 0 || std::abs(xs[i] - x) < std::abs(xs[best] - x))) {
      best = i;
    }
  }
  return best;
}

// ---- Numbers and units -------------------------------------------------------------------------

EngineeringPrefix PrefixFor(double magnitude) {
  static constexpr EngineeringPrefix kPrefixes[] = {{1e-15, "f"}, {1e-12, "p"}, {1e-9, "n"},
                                                    {1e-6, "u"},  {1e-3, "m"},  {1.0, ""},
                                                    {1e3, "k"},   {1e6, "M"},   {1e9, "G"}};
  magnitude = std::abs(magnitude);
  if (!std::isfinite(magnitude) || magnitude == 0) return {1.0, ""};
  // The table must stay in rising order, as the last factor that fits wins. Magnitudes below the
  // smallest factor keep "f", and those beyond the largest keep "G".
  const EngineeringPrefix* chosen = &kPrefixes[0];
  for (const EngineeringPrefix& prefix : kPrefixes) {
    // A little below the prefix's own factor still counts, so that 0.9999999 ms is not 999.9 us.
    if (magnitude >= prefix.factor * (1 - 1e-9)) chosen = &prefix;
  }
  return *chosen;
}

std::string ScaleUnit(const std::string& scaleName) {
  std::string lower = scaleName;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "time") return "s";
  if (lower == "frequency") return "Hz";
  return "";
}

std::string NumberText(double value) {
  char buffer[32];
  // The shortest form of a double takes at most 24 characters. to_chars writes no closing null, so
  // the text ends at result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string ShortNumberText(double value, int digits) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
  return std::string(buffer, result.ptr);
}

std::string EngineeringText(double value, const std::string& unit) {
  if (unit.empty() || !std::isfinite(value)) return ShortNumberText(value, 6);
  const EngineeringPrefix prefix = PrefixFor(value);
  return ShortNumberText(value / prefix.factor, 6) + " " + prefix.letter + unit;
}

}  // namespace waveform
