#include "window/waveform_measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace waveform {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool FinitePoint(const Trace& trace, long i) {
  return std::isfinite(trace.Scale()[i]) && std::isfinite(trace.Values()[i]);
}

// The line through points i and i + 1 at x, or NaN when either value is not finite.
double Between(const double* xs, const double* ys, long i, double x) {
  const double a = ys[i], b = ys[i + 1];
  if (!std::isfinite(a) || !std::isfinite(b)) return kNaN;
  const double width = xs[i + 1] - xs[i];
  return width > 0 ? a + (x - xs[i]) / width * (b - a) : b;
}

// ValueAt for x at or after xs[from]: the index of the point before x, found by walking on
// from `from` (the caller's x grow, so the walk is short) and kept for the next call.
double ValueFrom(const double* xs, const double* ys, long n, long& from, double x) {
  while (from + 1 < n && xs[from + 1] <= x) ++from;
  if (xs[from] == x) return ys[from];
  return from + 1 < n ? Between(xs, ys, from, x) : kNaN;
}

}  // namespace

std::optional<Measurement> Measure(const Trace& trace, double from, double to) {
  if (from > to) std::swap(from, to);
  const long n = static_cast<long>(trace.Points());
  const double* xs = trace.Scale().data();
  const double* ys = trace.Values().data();
  Measurement m;
  double sum = 0, sumOfSquares = 0;  // of the finite values, for a stretch of no width
  auto take = [&](long i) {
    const double y = ys[i];
    if (m.points == 0) {
      m.minimum = m.maximum = y;
      m.from = xs[i];
    }
    m.minimum = std::min(m.minimum, y);
    m.maximum = std::max(m.maximum, y);
    m.to = xs[i];
    sum += y;
    sumOfSquares += y * y;
    ++m.points;
  };

  if (!trace.ScaleAscending()) {
    for (long i = 0; i < n; ++i) {
      if (FinitePoint(trace, i) && xs[i] >= from && xs[i] <= to) take(i);
    }
    if (m.points == 0) return std::nullopt;
    m.peakToPeak = m.maximum - m.minimum;
    m.mean = m.rms = m.integral = kNaN;
    return m;
  }

  const long lo = std::lower_bound(xs, xs + n, from) - xs;
  const long hi = std::upper_bound(xs + lo, xs + n, to) - xs;
  double span = 0, integral = 0, integralOfSquares = 0;
  for (long i = lo; i < hi; ++i) {
    if (!std::isfinite(ys[i])) continue;
    take(i);
    if (i + 1 < hi && std::isfinite(ys[i + 1])) {
      // The exact integrals of the straight line between the two points and of its square.
      const double dx = xs[i + 1] - xs[i], a = ys[i], b = ys[i + 1];
      span += dx;
      integral += dx * (a + b) / 2;
      integralOfSquares += dx * (a * a + a * b + b * b) / 3;
    }
  }
  if (m.points == 0) return std::nullopt;
  m.peakToPeak = m.maximum - m.minimum;
  if (span > 0) {
    m.integral = integral;
    m.mean = integral / span;
    m.rms = std::sqrt(integralOfSquares / span);
  } else {
    const double count = static_cast<double>(m.points);
    m.integral = 0;
    m.mean = sum / count;
    m.rms = std::sqrt(sumOfSquares / count);
  }
  return m;
}

double ValueAt(const Trace& trace, double x) {
  const long n = static_cast<long>(trace.Points());
  const double* xs = trace.Scale().data();
  if (n == 0 || !trace.ScaleAscending() || !(x >= xs[0] && x <= xs[n - 1])) return kNaN;
  long before = std::upper_bound(xs, xs + n, x) - xs - 1;  // the last point at or before x
  return ValueFrom(xs, trace.Values().data(), n, before, x);
}

Difference Subtract(const Trace& first, const Trace& second) {
  Difference d;
  RunningDifference running;
  running.Update(first, second, d.trace);
  d.largestAt = running.LargestAt();
  d.largest = running.Largest();
  d.outside = running.Outside();
  return d;
}

void RunningDifference::Update(const Trace& first, const Trace& second, Trace& into) {
  const long n = static_cast<long>(first.Points());
  const long m = static_cast<long>(second.Points());
  const bool ascending = second.ScaleAscending();
  // Values taken while the second's scale ascended are void once it no longer does; a trace
  // that was cleared, or another first trace, starts over as well.
  if (!started_ || (secondAscended_ && !ascending) || into.SharedScale() != first.SharedScale() ||
      static_cast<std::size_t>(n) < kept_) {
    into = Trace(first.SharedScale());
    *this = RunningDifference();
    started_ = true;
  }
  secondAscended_ = ascending;
  into.BackToMark();
  largestAt_ = keptLargestAt_;
  largest_ = keptLargest_;
  outside_ = keptOutside_;

  const double* xs = first.Scale().data();
  const double* ys = first.Values().data();
  const double* xs2 = second.Scale().data();
  const double* ys2 = second.Values().data();
  const bool usable = m > 0 && ascending;
  // A value is final where the second trace's new points cannot change it: before its last
  // time (also outside its first one, or at a time that is NaN), or anywhere once its scale
  // has gone back, for it never ascends again. An empty second trace may still grow anywhere.
  const double lastTime = usable ? xs2[m - 1] : 0;
  auto final = [&](double x) { return usable ? !(x >= lastTime) : m > 0; };
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(std::max(0L, n - static_cast<long>(kept_))));
  long walk = -1;  // where the walk through the second trace's points stands; -1: not yet
  bool keeping = true;
  for (long i = static_cast<long>(kept_); i < n; ++i) {
    const double x = xs[i];
    double value = kNaN;
    if (!usable || !(x >= xs2[0] && x <= xs2[m - 1])) {
      ++outside_;
    } else {
      // The first trace's times mostly grow: walk on from the last point; else search anew.
      if (walk < 0 || xs2[walk] > x) walk = std::upper_bound(xs2, xs2 + m, x) - xs2 - 1;
      value = ys[i] - ValueFrom(xs2, ys2, m, walk, x);
      if (std::isfinite(value) && (largestAt_ < 0 || std::abs(value) > std::abs(largest_))) {
        largestAt_ = i;
        largest_ = value;
      }
    }
    values.push_back(value);
    if (keeping && final(x)) {
      kept_ = static_cast<std::size_t>(i) + 1;
      keptLargestAt_ = largestAt_;
      keptLargest_ = largest_;
      keptOutside_ = outside_;
    } else {
      keeping = false;
    }
  }
  lastWorked_ = values.size();
  const std::size_t keptNow = kept_ - (static_cast<std::size_t>(n) - values.size());
  into.AppendValues(values.data(), keptNow);
  into.Mark();
  into.AppendValues(values.data() + keptNow, values.size() - keptNow);
}

long StepPoint(const Trace& trace, long from, int steps) {
  const long n = static_cast<long>(trace.Points());
  if (n == 0) return -1;
  long at = std::clamp(from, 0L, n - 1);
  const long direction = steps < 0 ? -1 : 1;
  for (int left = std::abs(steps); left > 0; --left) {
    long next = at + direction;
    while (next >= 0 && next < n && !FinitePoint(trace, next)) next += direction;
    if (next < 0 || next >= n) break;
    at = next;
  }
  if (FinitePoint(trace, at)) return at;
  // A start on a point that cannot be shown: the nearest finite one in either direction.
  for (long k = 1; k < n; ++k) {
    if (at + k < n && FinitePoint(trace, at + k)) return at + k;
    if (at - k >= 0 && FinitePoint(trace, at - k)) return at - k;
  }
  return -1;
}

long NearestFinitePoint(const Trace& trace, double x) {
  const long n = static_cast<long>(trace.Points());
  const double* xs = trace.Scale().data();
  if (!std::isfinite(x)) return -1;
  if (!trace.ScaleAscending()) {
    long best = -1;
    for (long i = 0; i < n; ++i) {
      if (FinitePoint(trace, i) && (best < 0 || std::abs(xs[i] - x) < std::abs(xs[best] - x))) {
        best = i;
      }
    }
    return best;
  }
  const long nearest = NearestPoint(trace, x);
  if (nearest < 0 || FinitePoint(trace, nearest)) return nearest;
  long left = nearest - 1, right = nearest + 1;
  while (left >= 0 && !FinitePoint(trace, left)) --left;
  while (right < n && !FinitePoint(trace, right)) ++right;
  if (left < 0) return right < n ? right : -1;
  if (right >= n) return left;
  return x - xs[left] <= xs[right] - x ? left : right;
}

std::string InverseUnit(const std::string& unit) {
  if (unit == "s") return "Hz";
  if (unit == "Hz") return "s";
  return "";
}

}  // namespace waveform
