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

// The run's finite points in the order they come, each once.
void EmitFinite(const Span& c, const double* x, const double* y, std::vector<DrawnPoint>& out) {
  if (c.first < 0) return;
  long order[4] = {c.first, c.lowest, c.highest, c.last};
  std::sort(order, order + 4);
  for (int k = 0; k < 4; ++k) {
    if (k > 0 && order[k] == order[k - 1]) continue;
    out.push_back({x[order[k]], y[order[k]]});
  }
}

void EmitPoint(const double* x, const double* y, long i, std::vector<DrawnPoint>& out) {
  out.push_back({x[i], std::isfinite(y[i]) ? y[i] : kBreak});
}

// Ascending scale: each column is a contiguous run of indexes, found by binary search, and read
// through the trace's block summaries.
void DecimateAscending(const Trace& trace, double xFrom, double xTo, int columns, bool logX,
                       std::vector<DrawnPoint>& out) {
  const double* x = trace.Scale().data();
  const double* y = trace.Values().data();
  const long n = static_cast<long>(trace.Points());
  const long lo = std::lower_bound(x, x + n, xFrom) - x;
  const long hi = std::upper_bound(x + lo, x + n, xTo) - x;
  if (lo > 0) EmitPoint(x, y, lo - 1, out);
  const ColumnEdges edges(xFrom, xTo, columns, logX);
  long start = lo;
  for (int c = 0; c < columns && start < hi; ++c) {
    const long end = c == columns - 1 ? hi : std::lower_bound(x + start, x + hi, edges.End(c)) - x;
    const Span column = trace.Summary(start, end);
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
  if (!std::isfinite(y[i])) {
    if (firstBad < 0) firstBad = i;
    lastBad = i;
    return;
  }
  if (first < 0) {
    first = lowest = highest = last = i;
    return;
  }
  if (y[i] < y[lowest]) lowest = i;
  if (y[i] > y[highest]) highest = i;
  last = i;
}

void Span::Append(const Span& later, const double* y) {
  if (later.first >= 0) {
    if (first < 0) {
      first = later.first, lowest = later.lowest, highest = later.highest;
    } else {
      if (y[later.lowest] < y[lowest]) lowest = later.lowest;
      if (y[later.highest] > y[highest]) highest = later.highest;
    }
    last = later.last;
  }
  if (later.firstBad >= 0) {
    if (firstBad < 0) firstBad = later.firstBad;
    lastBad = later.lastBad;
  }
}

void Trace::AppendScale(const double* values, std::size_t count) {
  x_.insert(x_.end(), values, values + count);
  FoldNewPoints();
}

void Trace::AppendValues(const double* values, std::size_t count) {
  y_.insert(y_.end(), values, values + count);
  FoldNewPoints();
}

void Trace::Clear() { *this = Trace(); }

std::size_t Trace::Points() const { return std::min(x_.size(), y_.size()); }

void Trace::FoldNewPoints() {
  const std::size_t n = Points();
  for (std::size_t i = folded_; i < n; ++i) {
    const double x = x_[i], y = y_[i];
    if (!std::isfinite(x) || (i > 0 && !(x >= x_[i - 1]))) ascending_ = false;
    if (!std::isfinite(x) || !std::isfinite(y)) {
      ++nonFinite_;
      continue;
    }
    FoldPositive(x, y);
    if (!bounds_.valid) {
      bounds_ = {true, x, x, y, y};
      continue;
    }
    bounds_.xMin = std::min(bounds_.xMin, x);
    bounds_.xMax = std::max(bounds_.xMax, x);
    bounds_.yMin = std::min(bounds_.yMin, y);
    bounds_.yMax = std::max(bounds_.yMax, y);
  }
  folded_ = n;
  const long complete = static_cast<long>(n) / kBlock;
  for (long b = static_cast<long>(blocks_.size()); b < complete; ++b) {
    Span block;
    for (long i = b * kBlock; i < (b + 1) * kBlock; ++i) block.Add(i, y_.data());
    blocks_.push_back(block);
  }
}

void Trace::FoldPositive(double x, double y) {
  if (!(x > 0)) ++nonPositiveTimes_;
  if (!(y > 0)) ++nonPositiveValues_;
  if (!(x > 0) && !(y > 0)) return;
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  if (!positive_.valid) positive_ = {true, kNone, kNone, kNone, kNone};
  // A NaN bound (none of its kind yet) gives way to the first positive one.
  if (x > 0) {
    positive_.xMin = std::isnan(positive_.xMin) ? x : std::min(positive_.xMin, x);
    positive_.xMax = std::isnan(positive_.xMax) ? x : std::max(positive_.xMax, x);
  }
  if (y > 0) {
    positive_.yMin = std::isnan(positive_.yMin) ? y : std::min(positive_.yMin, y);
    positive_.yMax = std::isnan(positive_.yMax) ? y : std::max(positive_.yMax, y);
  }
}

Span Trace::Summary(long from, long to) const {
  const double* y = y_.data();
  Span span;
  // Whole blocks come from their summaries; the partial ones at either end are read.
  const long firstWhole = (from + kBlock - 1) / kBlock;
  const long endWhole = std::min(to / kBlock, static_cast<long>(blocks_.size()));
  if (firstWhole >= endWhole) {
    for (long i = from; i < to; ++i) span.Add(i, y);
    return span;
  }
  for (long i = from; i < firstWhole * kBlock; ++i) span.Add(i, y);
  for (long b = firstWhole; b < endWhole; ++b) span.Append(blocks_[b], y);
  for (long i = endWhole * kBlock; i < to; ++i) span.Add(i, y);
  return span;
}

// ---- Decimation --------------------------------------------------------------------------------

void Decimate(const Trace& trace, double xFrom, double xTo, int columns,
              std::vector<DrawnPoint>& out, bool logX) {
  out.clear();
  const long n = static_cast<long>(trace.Points());
  if (n == 0 || columns < 1 || !(xTo >= xFrom)) return;
  if (trace.ScaleAscending()) {
    DecimateAscending(trace, xFrom, xTo, columns, logX, out);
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
