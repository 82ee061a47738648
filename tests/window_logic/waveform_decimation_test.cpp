#include "window/waveform_decimation.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace {

using waveform::DrawnPoint;
using waveform::Trace;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Trace MakeTrace(const std::vector<double>& x, const std::vector<double>& y) {
  Trace trace;
  trace.AppendScale(x.data(), x.size());
  trace.AppendValues(y.data(), y.size());
  return trace;
}

// The pixel column of a time, as the plot divides the view.
int ColumnOf(double x, double from, double to, int columns) {
  const double width = (to - from) / columns;
  for (int c = 0; c < columns - 1; ++c) {
    // Compares with multiplied edges instead of dividing by the width, so a time exactly on an
    // edge goes to the column on its right. With a view of 0 to 3 in 3 columns, x = 2 fails 2 < 1
    // and 2 < 2 and lands in column 2; x = 3 lands there too, as the last column includes the
    // view's end.
    if (x < from + (c + 1) * width) return c;
  }
  return columns - 1;
}

struct ColumnExtremes {
  // Inverted infinities are the neutral start for min and max, and they let two columns without
  // finite values compare equal.
  double low = kInf, high = -kInf;
  bool broken = false;
};

// Per column: the lowest and highest finite value of every point in view, and whether a value
// is missing there; from the points themselves, or from what Decimate drew.
std::vector<ColumnExtremes> Extremes(const std::vector<DrawnPoint>& points, double from, double to,
                                     int columns) {
  std::vector<ColumnExtremes> result(columns);
  for (const DrawnPoint& p : points) {
    // The negated form also drops a NaN time, which would otherwise pass a test for being outside.
    // Neighbours drawn beyond the view are dropped here too.
    if (!(p.x >= from && p.x <= to)) continue;
    ColumnExtremes& c = result[ColumnOf(p.x, from, to, columns)];
    if (std::isfinite(p.y)) {
      c.low = std::min(c.low, p.y);
      c.high = std::max(c.high, p.y);
    } else {
      c.broken = true;
    }
  }
  return result;
}

// Every column of every view draws the same lowest and highest value as the points it covers,
// and breaks the line where a value is missing: for traces fed at once and in uneven pieces,
// with NaN and infinite values, zoomed anywhere from the whole span to a few points.
TEST(Decimate, KeepsEveryColumnsExtremesAndGaps) {
  std::mt19937 random(7);
  // With n = 1 the span is 0, so from equals to and ColumnOf puts the single point in the last
  // column.
  for (long n : {1L, 2L, 255L, 256L, 257L, 1000L, 5000L, 70000L}) {
    std::vector<double> x(n), y(n);
    std::uniform_real_distribution<double> value(-1, 1);
    for (long i = 0; i < n; ++i) {
      x[i] = 1e-3 * i;
      y[i] = value(random);
      if (random() % 97 == 0) y[i] = random() % 2 ? kNaN : -kInf;
    }
    // Fed in uneven pieces, the scale ahead of the values.
    Trace trace;
    for (long at = 0; at < n;) {
      const long piece = std::min<long>(n - at, 1 + random() % 700);
      trace.AppendScale(x.data() + at, piece);
      trace.AppendValues(y.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(trace.Points(), static_cast<std::size_t>(n));
    std::vector<DrawnPoint> all;
    for (long i = 0; i < n; ++i) all.push_back({x[i], y[i]});
    for (int view = 0; view < 20; ++view) {
      // The span runs from the whole trace down to a ten-thousandth of it: for 70000 points that
      // is about 0.007, or some 7 points. The start may lie before the first point and the end
      // beyond the last.
      const double span = x.back() * std::pow(10.0, -(view % 5));
      const double from = std::uniform_real_distribution<double>(-span / 4, x.back())(random);
      const double to = from + span;
      const int columns = 1 + static_cast<int>(random() % 900);
      std::vector<DrawnPoint> drawn;
      waveform::Decimate(trace, from, to, columns, drawn);
      // The limit grows with the columns and not with n: 900 columns allow at most 12602 points,
      // even for a trace of 70000.
      EXPECT_LE(drawn.size(), 14u * columns + 2) << "n " << n;
      const auto expected = Extremes(all, from, to, columns);
      const auto got = Extremes(drawn, from, to, columns);
      for (int c = 0; c < columns; ++c) {
        ASSERT_EQ(got[c].low, expected[c].low) << "n " << n << " view " << view << " column " << c;
        ASSERT_EQ(got[c].high, expected[c].high) << "n " << n << " view " << view << " col " << c;
        ASSERT_EQ(got[c].broken, expected[c].broken) << "n " << n << " view " << view;
      }
      // Column summaries ignore order, so this separately checks that the line never runs
      // backwards in time. Equal times are allowed.
      for (std::size_t k = 1; k < drawn.size(); ++k) ASSERT_LE(drawn[k - 1].x, drawn[k].x);
    }
  }
}

TEST(Decimate, DrawsTheNeighboursOutsideTheViewSoTheLineReachesItsEdges) {
  const Trace trace = MakeTrace({0, 1, 2, 3, 4}, {10, 11, 12, 13, 14});
  std::vector<DrawnPoint> drawn;
  waveform::Decimate(trace, 1.5, 2.5, 100, drawn);
  // Only x = 2 lies inside the view; x = 1 and x = 3 are the neighbours on either side.
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn[0].y, 11);
  EXPECT_EQ(drawn[1].y, 12);
  EXPECT_EQ(drawn[2].y, 13);
}

TEST(Decimate, AScaleThatGoesBackIsBinnedByTime) {
  const Trace trace = MakeTrace({0, 2, 1, 3}, {5, kNaN, 7, 8});
  EXPECT_FALSE(trace.ScaleAscending());
  std::vector<DrawnPoint> drawn;
  waveform::Decimate(trace, 0, 3, 3, drawn);
  // Columns [0,1), [1,2), [2,3]: 5 | 7 | a gap, then 8.
  ASSERT_EQ(drawn.size(), 4u);
  EXPECT_EQ(drawn[0].y, 5);
  EXPECT_EQ(drawn[1].y, 7);
  // The last column holds NaN at x = 2 and 8 at x = 3. The finite value is expected before the
  // gap, although the NaN comes first in both input and time.
  EXPECT_EQ(drawn[2].y, 8);
  EXPECT_TRUE(std::isnan(drawn[3].y));
}

TEST(Decimate, DrawsNothingForAnEmptyTraceOrView) {
  // Starts with a leftover point, so an empty result shows that Decimate clears its output even
  // when it has nothing to draw.
  std::vector<DrawnPoint> drawn{{1, 1}};
  waveform::Decimate(Trace(), 0, 1, 100, drawn);
  EXPECT_TRUE(drawn.empty());
  waveform::Decimate(MakeTrace({0, 1}, {1, 2}), 1, 0, 100, drawn);
  EXPECT_TRUE(drawn.empty());
  waveform::Decimate(MakeTrace({0, 1}, {1, 2}), 0, 1, 0, drawn);
  EXPECT_TRUE(drawn.empty());
}

TEST(Trace, CountsOnlyTheCommonPrefixAndItsFiniteBounds) {
  Trace trace;
  const double x[] = {0, 1, 2, 3};
  const double y[] = {4, kNaN, -kInf, 9, 100};
  // Values arrive before any times, so no point is complete yet and the bounds stay invalid.
  trace.AppendValues(y, 5);
  EXPECT_EQ(trace.Points(), 0u);
  EXPECT_FALSE(trace.FiniteBounds().valid);
  trace.AppendScale(x, 4);
  EXPECT_EQ(trace.Points(), 4u);
  EXPECT_EQ(trace.NonFinitePoints(), 2u);
  EXPECT_TRUE(trace.ScaleAscending());
  const waveform::Bounds& b = trace.FiniteBounds();
  ASSERT_TRUE(b.valid);
  EXPECT_EQ(b.xMin, 0);
  EXPECT_EQ(b.xMax, 3);
  EXPECT_EQ(b.yMin, 4);
  EXPECT_EQ(b.yMax, 9);  // the fifth value has no time yet
  const double nanTime = kNaN;
  // This time completes the fifth point. Its value, 100, is finite, but the NaN time alone makes
  // the point count as non-finite and ends the ascending order.
  trace.AppendScale(&nanTime, 1);
  EXPECT_EQ(trace.NonFinitePoints(), 3u);
  EXPECT_FALSE(trace.ScaleAscending());
}

// Traces on one scale: a second trace sees the scale another one grew once it takes in the
// new points, and draws just as a trace with a copy of its own, also over a split of the
// columns made for the longer of them.
TEST(Trace, TracesOnOneScaleShareItAndTakeInWhatItGrewBy) {
  std::mt19937 random(3);
  const long n = 9000;
  std::vector<double> x(n), a(n), b(n);
  for (long i = 0; i < n; ++i) {
    x[i] = 1e-3 * i;
    a[i] = std::sin(i * 0.01) + (random() % 113 == 0 ? kNaN : 0);
    b[i] = std::cos(i * 0.003);
  }
  Trace first;
  Trace second(first.SharedScale());
  first.AppendValues(a.data(), n);
  second.AppendValues(b.data(), 5000);
  first.AppendScale(x.data(), n);
  EXPECT_EQ(second.Points(), 0u);  // not yet taken in
  second.TakeNewPoints();
  EXPECT_EQ(first.SharedScale(), second.SharedScale());
  ASSERT_EQ(first.Points(), static_cast<std::size_t>(n));
  ASSERT_EQ(second.Points(), 5000u);
  EXPECT_TRUE(second.ScaleAscending());
  const Trace ownFirst = MakeTrace(x, a);
  const Trace ownSecond = MakeTrace({x.begin(), x.begin() + 5000}, {b.begin(), b.begin() + 5000});
  EXPECT_EQ(second.FiniteBounds().xMax, ownSecond.FiniteBounds().xMax);
  EXPECT_EQ(first.NonFinitePoints(), ownFirst.NonFinitePoints());
  const waveform::ColumnSplit split =
      waveform::SplitColumns(*first.SharedScale(), n, 0.5, 7.5, 333);
  for (const auto& [shared, own] : {std::pair<const Trace*, const Trace*>{&first, &ownFirst},
                                    std::pair<const Trace*, const Trace*>{&second, &ownSecond}}) {
    std::vector<DrawnPoint> got, bySplit, want;
    waveform::Decimate(*shared, 0.5, 7.5, 333, got);
    waveform::Decimate(*shared, split, bySplit);
    waveform::Decimate(*own, 0.5, 7.5, 333, want);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(bySplit.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].x, want[k].x);
      EXPECT_EQ(bySplit[k].x, want[k].x);
      EXPECT_TRUE(got[k].y == want[k].y || (std::isnan(got[k].y) && std::isnan(want[k].y)));
      EXPECT_TRUE(bySplit[k].y == want[k].y || (std::isnan(bySplit[k].y) && std::isnan(want[k].y)));
    }
  }
}

// Values given again after BackToMark count and draw as if the ones taken back had never been
// there: over the summaries' unit ends, with gaps and values not above 0 among them.
TEST(Trace, BackToMarkTakesBackTheValuesAfterIt) {
  const long n = 5000;
  std::vector<double> x(n), y(n), other(n);
  for (long i = 0; i < n; ++i) {
    x[i] = i;
    y[i] = std::sin(i * 0.02) + (i % 97 == 0 ? kNaN : 0);
    other[i] = i % 500 == 3 ? -kInf : 40.0 - i % 7;
  }
  for (long mark : {0L, 15L, 16L, 1000L, 1024L, 4095L}) {
    Trace trace;
    trace.AppendScale(x.data(), n);
    trace.AppendValues(y.data(), mark);
    trace.Mark();
    trace.AppendValues(other.data() + mark, n - mark);  // taken back below
    trace.BackToMark();
    EXPECT_EQ(trace.Points(), static_cast<std::size_t>(mark));
    trace.AppendValues(y.data() + mark, n - mark);
    const Trace want = MakeTrace(x, y);
    EXPECT_EQ(trace.NonFinitePoints(), want.NonFinitePoints()) << mark;
    EXPECT_EQ(trace.NonPositiveValues(), want.NonPositiveValues()) << mark;
    EXPECT_EQ(trace.FiniteBounds().yMax, want.FiniteBounds().yMax) << mark;
    for (long from : {0L, 7L, 1000L}) {
      const waveform::Span got = trace.Summary(from, n), expected = want.Summary(from, n);
      EXPECT_EQ(got.lowest, expected.lowest) << mark << " from " << from;
      EXPECT_EQ(got.highest, expected.highest) << mark << " from " << from;
      EXPECT_EQ(got.firstBad, expected.firstBad) << mark << " from " << from;
      EXPECT_EQ(got.lastBad, expected.lastBad) << mark << " from " << from;
    }
  }
}

TEST(Trace, NearestPointByTime) {
  const Trace ascending = MakeTrace({0, 1, 2, 4}, {0, 0, 0, 0});
  EXPECT_EQ(waveform::NearestPoint(ascending, -5), 0);
  EXPECT_EQ(waveform::NearestPoint(ascending, 1.4), 1);
  // The result is an index, not a time: 3.1 is 0.9 from the time 4 at index 3 and 1.1 from the
  // time 2 at index 2.
  EXPECT_EQ(waveform::NearestPoint(ascending, 3.1), 3);
  EXPECT_EQ(waveform::NearestPoint(ascending, 99), 3);
  EXPECT_EQ(waveform::NearestPoint(ascending, kNaN), -1);
  const Trace unordered = MakeTrace({5, kNaN, 1}, {0, 0, 0});
  // Time 1 is nearer to 2 than time 5 is, and the NaN time between them must not win or stop the
  // search.
  EXPECT_EQ(waveform::NearestPoint(unordered, 2), 2);
  EXPECT_EQ(waveform::NearestPoint(Trace(), 1), -1);
}

TEST(Units, EngineeringPrefixes) {
  struct Case {
    double magnitude;
    double factor;
    const char* letter;
  };
  // Covers the edges of the choice: a value a hair under 1e-3 still gets m, the sign is ignored,
  // sizes beyond the range stay at f or G, and zero and NaN get no prefix.
  for (const Case& c :
       {Case{0.3, 1e-3, "m"}, Case{1e-3, 1e-3, "m"}, Case{0.99999999999e-3, 1e-3, "m"},
        Case{5e-4, 1e-6, "u"}, Case{2e-9, 1e-9, "n"}, Case{-0.02, 1e-3, "m"}, Case{1, 1, ""},
        Case{999, 1, ""}, Case{4e3, 1e3, "k"}, Case{0, 1, ""}, Case{1e-20, 1e-15, "f"},
        Case{1e15, 1e9, "G"}, Case{kNaN, 1, ""}}) {
    const waveform::EngineeringPrefix p = waveform::PrefixFor(c.magnitude);
    EXPECT_EQ(p.factor, c.factor) << c.magnitude;
    EXPECT_STREQ(p.letter, c.letter) << c.magnitude;
  }
  EXPECT_EQ(waveform::ScaleUnit("time"), "s");
  EXPECT_EQ(waveform::ScaleUnit("TIME"), "s");
  EXPECT_EQ(waveform::ScaleUnit("frequency"), "Hz");
  EXPECT_EQ(waveform::ScaleUnit("v(1)"), "");
}

TEST(Units, NumbersAreWrittenWithAPointAndReadBackExactly) {
  // No other thread runs in this test program to see the locale change.
  // The build compiles this locale into the test's LOCPATH.
#if defined(_WIN32)
  const char* const comma = "German_Germany.1252";
#else
  const char* const comma = "de_DE.UTF-8";
#endif
  ASSERT_NE(std::setlocale(LC_NUMERIC, comma), nullptr)  // NOLINT(concurrency-mt-unsafe)
      << "no locale " << comma << " (LOCPATH "
      << (std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "unset") << ")";
  const std::string point = std::localeconv()->decimal_point;  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(waveform::NumberText(0.1), "0.1");
  EXPECT_EQ(waveform::NumberText(-2.5e-7), "-2.5e-07");
  // Read back as a file's reader would, whatever the locale.
  const std::string third = waveform::NumberText(1.0 / 3);
  double read = 0;
  EXPECT_EQ(std::from_chars(third.data(), third.data() + third.size(), read).ptr,
            third.data() + third.size());
  EXPECT_EQ(read, 1.0 / 3);
  EXPECT_EQ(waveform::NumberText(kNaN), "nan");
  EXPECT_EQ(waveform::EngineeringText(0.00125, "s"), "1.25 ms");
  EXPECT_EQ(waveform::EngineeringText(2.5e-7, "s"), "250 ns");
  EXPECT_EQ(waveform::EngineeringText(0, "s"), "0 s");
  EXPECT_EQ(waveform::EngineeringText(1.0 / 3, ""), "0.333333");
  EXPECT_EQ(waveform::ShortNumberText(0.30000000000000004, 6), "0.3");
  std::setlocale(LC_NUMERIC, "C");  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(point, ",") << "the numbers above were not written under a comma locale";
}

}  // namespace
