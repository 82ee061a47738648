#include "window/waveform_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using waveform::Trace;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Trace MakeTrace(const std::vector<double>& x, const std::vector<double>& y) {
  Trace trace;
  trace.AppendScale(x.data(), x.size());
  trace.AppendValues(y.data(), y.size());
  return trace;
}

// A sine of amplitude a and frequency f, pointsPerPeriod points a period, over whole periods
// (the last point closes the last period).
Trace Sine(double a, double f, int periods, int pointsPerPeriod, double offset = 0) {
  std::vector<double> x, y;
  for (int i = 0; i <= periods * pointsPerPeriod; ++i) {
    const double t = i / (f * pointsPerPeriod);
    x.push_back(t);
    y.push_back(offset + a * std::sin(2 * std::numbers::pi * f * t));
  }
  return MakeTrace(x, y);
}

// Uneven steps: each one a third longer than the one before, from 1e-3.
std::vector<double> UnevenTimes(int n) {
  std::vector<double> x{0};
  double step = 1e-3;
  for (int i = 1; i < n; ++i, step *= 4.0 / 3) x.push_back(x.back() + step);
  return x;
}

struct Expected {
  const char* name;
  Trace trace;
  double from, to;
  std::size_t points;
  double minimum, maximum, mean, rms, integral;
  double tolerance;
};

void PrintTo(const Expected& c, std::ostream* os) { *os << c.name; }

class MeasureTest : public ::testing::TestWithParam<Expected> {};

TEST_P(MeasureTest, GivesTheKnownAnswers) {
  const Expected& c = GetParam();
  const std::optional<waveform::Measurement> m = waveform::Measure(c.trace, c.from, c.to);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->points, c.points);
  EXPECT_NEAR(m->minimum, c.minimum, c.tolerance);
  EXPECT_NEAR(m->maximum, c.maximum, c.tolerance);
  EXPECT_NEAR(m->peakToPeak, c.maximum - c.minimum, c.tolerance);
  EXPECT_NEAR(m->mean, c.mean, c.tolerance);
  EXPECT_NEAR(m->rms, c.rms, c.tolerance);
  EXPECT_NEAR(m->integral, c.integral, c.tolerance);
  // The two ends given the other way round measure the same.
  const std::optional<waveform::Measurement> reversed = waveform::Measure(c.trace, c.to, c.from);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(reversed->mean, m->mean);
}

std::vector<double> Ramp(const std::vector<double>& x, double offset, double slope) {
  std::vector<double> y;
  for (double t : x) y.push_back(offset + slope * t);
  return y;
}

const std::vector<double> kUneven = UnevenTimes(30);
const double kEnd = kUneven.back();

INSTANTIATE_TEST_SUITE_P(
    Waveform, MeasureTest,
    ::testing::Values(
        // RMS = amplitude / sqrt 2 and mean 0 over whole periods; the integral of a whole
        // period is 0.
        Expected{"SineOverWholePeriods", Sine(3.0, 50, 4, 1000), 0, 4.0 / 50, 4001, -3.0, 3.0, 0.0,
                 3.0 / std::sqrt(2.0), 0.0, 1e-5},
        // An offset adds to the mean; the RMS is then sqrt(offset^2 + a^2 / 2).
        Expected{"SineWithAnOffset", Sine(2.0, 1e3, 3, 2000, 1.5), 0, 3e-3, 6001, -0.5, 3.5, 1.5,
                 std::sqrt(1.5 * 1.5 + 2.0), 1.5 * 3e-3, 1e-5},
        // A ramp from a to b over T on uneven points: mean (a+b)/2, RMS^2 = (a^2+ab+b^2)/3,
        // integral (a+b)T/2, exactly, for the line through the points is the ramp itself.
        Expected{"RampOnUnevenPoints", MakeTrace(kUneven, Ramp(kUneven, -1, 2)), 0, kEnd, 30, -1,
                 -1 + 2 * kEnd, kEnd - 1,
                 std::sqrt((1 - (-1 + 2 * kEnd) + std::pow(-1 + 2 * kEnd, 2)) / 3),
                 (kEnd - 1) * kEnd, 1e-9},
        // A step from 0 to 2 at t = 0.4 (two points at that time) on uneven points: weighted by
        // the steps, mean 1.2 and RMS sqrt(2.4); by point count the mean would be 6/7.
        Expected{"StepOnUnevenPoints",
                 MakeTrace({0, 0.1, 0.25, 0.4, 0.4, 0.7, 1.0}, {0, 0, 0, 0, 2, 2, 2}), 0, 1, 7, 0,
                 2, 1.2, std::sqrt(2.4), 1.2, 1e-12},
        // Between two of its points (cursors snap to points): from 0.25 to 0.7.
        Expected{"StepBetweenCursors",
                 MakeTrace({0, 0.1, 0.25, 0.4, 0.4, 0.7, 1.0}, {0, 0, 0, 0, 2, 2, 2}), 0.25, 0.7, 4,
                 0, 2, 0.6 / 0.45, std::sqrt(1.2 / 0.45), 0.6, 1e-12},
        // The segments beside a NaN or infinite value are left out, also of the time.
        Expected{"GapsLeaveTheirSegmentsOut",
                 MakeTrace({0, 1, 2, 3, 4, 5, 6}, {1, 1, kNaN, 5, 3, 3, kInf}), 0, 6, 5, 1, 5,
                 8.0 / 3, std::sqrt((1 + (25 + 15 + 9) / 3.0 + 9) / 3), 8, 1e-12},
        // A single point: its value, and an integral of 0.
        Expected{"OnePoint", MakeTrace({0, 1, 2}, {4, -2, 8}), 0.5, 1.5, 1, -2, -2, -2, 2, 0, 0}),
    [](const ::testing::TestParamInfo<Expected>& param) { return param.param.name; });

TEST(Measure, NothingWhereNoFinitePointLies) {
  const Trace trace = MakeTrace({0, 1, 2}, {1, kNaN, 3});
  EXPECT_FALSE(waveform::Measure(trace, 0.5, 1.5).has_value());
  EXPECT_FALSE(waveform::Measure(trace, 5, 6).has_value());
  EXPECT_FALSE(waveform::Measure(Trace(), 0, 1).has_value());
}

TEST(Measure, AScaleThatGoesBackGivesItsExtremesButNoWeightedValues) {
  const Trace trace = MakeTrace({0, 2, 1, 3}, {5, -1, 7, 8});
  const std::optional<waveform::Measurement> m = waveform::Measure(trace, 0, 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->points, 3u);
  EXPECT_EQ(m->minimum, -1);
  EXPECT_EQ(m->maximum, 7);
  EXPECT_TRUE(std::isnan(m->mean));
  EXPECT_TRUE(std::isnan(m->rms));
  EXPECT_TRUE(std::isnan(m->integral));
}

TEST(ValueAt, FollowsTheLineThroughThePoints) {
  const Trace trace = MakeTrace({0, 1, 1, 3, 4}, {0, 2, 5, 9, kNaN});
  struct Case {
    double x, value;
  };
  for (const Case& c : {Case{0, 0}, Case{0.25, 0.5}, Case{1, 5}, Case{2, 7}, Case{3, 9},
                        Case{3.5, kNaN}, Case{-0.1, kNaN}, Case{4.1, kNaN}, Case{kNaN, kNaN}}) {
    const double got = waveform::ValueAt(trace, c.x);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got)) << c.x << " gave " << got;
    } else {
      EXPECT_DOUBLE_EQ(got, c.value) << c.x;
    }
  }
  EXPECT_TRUE(std::isnan(waveform::ValueAt(MakeTrace({0, 2, 1}, {1, 2, 3}), 0.5)));
}

TEST(Subtract, AVectorLessItselfIsZeroEverywhere) {
  const Trace sine = Sine(1.0, 1e3, 2, 333);
  const waveform::Difference d = waveform::Subtract(sine, sine);
  ASSERT_EQ(d.trace.Points(), sine.Points());
  EXPECT_EQ(d.trace.Scale(), sine.Scale());
  for (double v : d.trace.Values()) ASSERT_EQ(v, 0.0);
  EXPECT_EQ(d.largest, 0.0);
  EXPECT_EQ(d.largestAt, 0);
  EXPECT_EQ(d.outside, 0u);
}

TEST(Subtract, TwoRampsOnDifferentPointsDifferByTheirLine) {
  // (2t + 1) - 3t = 1 - t on the first one's points, the second one's taken between its own.
  std::vector<double> x1;
  for (int i = 0; i <= 20; ++i) x1.push_back(i * 0.05);
  const std::vector<double> x2{0, 0.33, 0.5, 0.5001, 0.9, 1.2};
  const Trace first = MakeTrace(x1, Ramp(x1, 1, 2));
  const Trace second = MakeTrace(x2, Ramp(x2, 0, 3));
  const waveform::Difference d = waveform::Subtract(first, second);
  ASSERT_EQ(d.trace.Points(), x1.size());
  for (std::size_t i = 0; i < x1.size(); ++i) {
    EXPECT_NEAR(d.trace.Values()[i], 1 - x1[i], 1e-12) << x1[i];
  }
  EXPECT_EQ(d.largestAt, 0);
  EXPECT_DOUBLE_EQ(d.largest, 1.0);

  // The other way round: the second one's points, beyond the first one's last time left out.
  const waveform::Difference back = waveform::Subtract(second, first);
  ASSERT_EQ(back.trace.Points(), x2.size());
  for (std::size_t i = 0; i + 1 < x2.size(); ++i) {
    EXPECT_NEAR(back.trace.Values()[i], x2[i] - 1, 1e-12) << x2[i];
  }
  EXPECT_TRUE(std::isnan(back.trace.Values().back()));
  EXPECT_EQ(back.outside, 1u);
  EXPECT_EQ(back.largestAt, 0);
  EXPECT_DOUBLE_EQ(back.largest, -1.0);
}

TEST(Subtract, FindsTheLargestDifferenceAndWhereItIs) {
  // A bump that the second run has and the first has not, on times that go back once.
  const Trace first = MakeTrace({0, 1, 2, 3, 1.5}, {0, 0, 0, 0, 0});
  const Trace second = MakeTrace({0, 1, 2, 3}, {0, 0.5, -2, 0});
  const waveform::Difference d = waveform::Subtract(first, second);
  EXPECT_EQ(d.largestAt, 2);
  EXPECT_DOUBLE_EQ(d.largest, 2.0);
  EXPECT_DOUBLE_EQ(d.trace.Values()[4], 0.75);  // 1.5 looked up anew after the step back
  // A second trace that cannot be read between its points gives nothing.
  const waveform::Difference none = waveform::Subtract(second, first);
  EXPECT_EQ(none.largestAt, -1);
  EXPECT_EQ(none.outside, 4u);
}

// Two traces that grow in steps: how many points each has at every step.
struct Growth {
  const char* name;
  std::vector<double> x1, y1, x2, y2;
  std::vector<std::pair<std::size_t, std::size_t>> steps;
};

void PrintTo(const Growth& c, std::ostream* os) { *os << c.name; }

std::vector<double> Slice(const std::vector<double>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to)};
}

class RunningDifferenceTest : public ::testing::TestWithParam<Growth> {};

// Kept up to date step by step, the difference is at every step what taking it in full from
// the two traces as they then stand gives: values, largest difference and where it lies, the
// points outside, and what the trace counts of its points.
TEST_P(RunningDifferenceTest, GivesWhatTheFullDifferenceGivesAtEveryStep) {
  const Growth& g = GetParam();
  Trace first, second, into;
  waveform::RunningDifference running;
  std::size_t n1 = 0, n2 = 0;
  for (const auto& [to1, to2] : g.steps) {
    // Scale ahead of the values, as the window reads them.
    auto x1 = Slice(g.x1, n1, to1), y1 = Slice(g.y1, n1, to1);
    auto x2 = Slice(g.x2, n2, to2), y2 = Slice(g.y2, n2, to2);
    first.AppendScale(x1.data(), x1.size());
    first.AppendValues(y1.data(), y1.size());
    second.AppendScale(x2.data(), x2.size());
    second.AppendValues(y2.data(), y2.size());
    n1 = to1, n2 = to2;
    running.Update(first, second, into);
    const waveform::Difference full =
        waveform::Subtract(MakeTrace(Slice(g.x1, 0, n1), Slice(g.y1, 0, n1)),
                           MakeTrace(Slice(g.x2, 0, n2), Slice(g.y2, 0, n2)));
    const std::string at = "at " + std::to_string(n1) + "/" + std::to_string(n2);
    ASSERT_EQ(into.Points(), full.trace.Points()) << at;
    for (std::size_t i = 0; i < n1; ++i) {
      const double got = into.Values()[i], want = full.trace.Values()[i];
      ASSERT_TRUE(got == want || (std::isnan(got) && std::isnan(want)))
          << at << " point " << i << ": " << got << " for " << want;
    }
    EXPECT_EQ(running.LargestAt(), full.largestAt) << at;
    EXPECT_EQ(running.Largest(), full.largest) << at;
    EXPECT_EQ(running.Outside(), full.outside) << at;
    EXPECT_EQ(into.NonFinitePoints(), full.trace.NonFinitePoints()) << at;
    EXPECT_EQ(into.FiniteBounds().yMin, full.trace.FiniteBounds().yMin) << at;
    EXPECT_EQ(into.FiniteBounds().yMax, full.trace.FiniteBounds().yMax) << at;
    EXPECT_EQ(into.NonPositiveValues(), full.trace.NonPositiveValues()) << at;
    const waveform::Span all = into.Summary(0, static_cast<long>(into.Points()));
    const waveform::Span want = full.trace.Summary(0, static_cast<long>(full.trace.Points()));
    EXPECT_EQ(all.lowest, want.lowest) << at;
    EXPECT_EQ(all.highest, want.highest) << at;
    EXPECT_EQ(all.firstBad, want.firstBad) << at;
    EXPECT_EQ(all.lastBad, want.lastBad) << at;
  }
}

std::vector<double> EvenTimes(int n, double step, double from = 0) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i * step);
  return v;
}

std::vector<double> Bumpy(int n, double phase) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(std::sin(i * 0.07 + phase) + (i % 37 == 5 ? 3 : 0));
  return v;
}

std::vector<double> WithGaps(std::vector<double> v) {
  for (std::size_t i = 3; i < v.size(); i += 41) v[i] = kNaN;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Growths, RunningDifferenceTest,
    ::testing::Values(
        // Two vectors of one run: the same times, grown together.
        Growth{"InStep",
               EvenTimes(300, 1e-3),
               Bumpy(300, 0),
               EvenTimes(300, 1e-3),
               Bumpy(300, 1),
               {{1, 1}, {17, 17}, {100, 100}, {101, 101}, {256, 256}, {300, 300}}},
        // The second on points of its own, behind the first and catching up, then ahead.
        Growth{"SecondBehindThenAhead",
               EvenTimes(400, 1e-3),
               WithGaps(Bumpy(400, 0)),
               EvenTimes(250, 1.7e-3, -1e-3),
               WithGaps(Bumpy(250, 2)),
               {{50, 5}, {80, 20}, {300, 20}, {300, 150}, {320, 250}, {400, 250}}},
        // The second empty at first, then growing while the first stands still.
        Growth{"SecondEmptyAtFirst",
               EvenTimes(120, 1e-3),
               Bumpy(120, 0),
               EvenTimes(120, 1e-3, 5e-4),
               Bumpy(120, 3),
               {{60, 0}, {120, 0}, {120, 1}, {120, 2}, {120, 64}, {120, 120}}},
        // The second ends on a step: a later point at its last time takes over the value there.
        Growth{"StepAtTheSecondsEnd",
               {0, 1, 2, 3, 4, 5, 6},
               {0, 0, 0, 0, 0, 0, 0},
               {0, 1, 2, 2, 4, 6},
               {0, 1, 2, 7, 4, 6},
               {{7, 3}, {7, 4}, {7, 5}, {7, 6}}},
        // The second's times go back: it cannot be read between its points any more.
        Growth{"SecondGoesBack",
               EvenTimes(90, 1.0),
               Bumpy(90, 0),
               {0, 10, 20, 30, 40, 35, 50, 60},
               {1, 2, 3, 4, 5, 6, 7, 8},
               {{45, 3}, {60, 5}, {70, 6}, {90, 8}}},
        // The first's times go back once, and it outlasts the second.
        Growth{"FirstGoesBack",
               {0, 1, 2, 3, 1.5, 4, 5, 6, 7},
               {5, 4, 3, 2, 1, 0, -1, -2, -3},
               {0, 1, 2, 3, 4, 5},
               {0, 0.5, -2, 0, 1, 1},
               {{3, 2}, {5, 4}, {9, 5}, {9, 6}}}));

// Growing in step, an update works out the new points and the last one before them alone.
TEST(RunningDifference, WorksOutOnlyTheNewPoints) {
  const std::vector<double> x = EvenTimes(10000, 1e-3), a = Bumpy(10000, 0), b = Bumpy(10000, 1);
  Trace first, second, into;
  waveform::RunningDifference running;
  std::size_t n = 0;
  for (std::size_t to : {4000u, 4100u, 4101u, 9000u, 10000u}) {
    first.AppendScale(x.data() + n, to - n);
    first.AppendValues(a.data() + n, to - n);
    second.AppendScale(x.data() + n, to - n);
    second.AppendValues(b.data() + n, to - n);
    const std::size_t added = to - n;
    running.Update(first, second, into);
    EXPECT_LE(running.LastWorked(), n == 0 ? added : added + 1) << "at " << to;
    n = to;
  }
  ASSERT_EQ(into.Points(), 10000u);
  EXPECT_EQ(into.Values()[5000], a[5000] - b[5000]);
}

TEST(Cursor, StepsFromPointToPointOverGaps) {
  const Trace trace = MakeTrace({0, 1, 2, 3, 4, 5}, {0, kNaN, 2, 3, kInf, 5});
  struct Case {
    long from;
    int steps;
    long to;
  };
  for (const Case& c : {Case{0, 1, 2}, Case{2, 1, 3}, Case{3, 1, 5}, Case{5, 1, 5}, Case{5, -2, 2},
                        Case{0, -1, 0}, Case{0, 10, 5}, Case{1, 0, 2}, Case{-4, 1, 2}}) {
    EXPECT_EQ(waveform::StepPoint(trace, c.from, c.steps), c.to) << c.from << " " << c.steps;
  }
  EXPECT_EQ(waveform::StepPoint(Trace(), 0, 1), -1);
  EXPECT_EQ(waveform::StepPoint(MakeTrace({0}, {kNaN}), 0, 1), -1);
}

TEST(Cursor, SnapsToTheNearestPointThatCanBeShown) {
  const Trace trace = MakeTrace({0, 1, 2, 3, 10}, {0, kNaN, kNaN, 3, 4});
  EXPECT_EQ(waveform::NearestFinitePoint(trace, 0.9), 0);
  EXPECT_EQ(waveform::NearestFinitePoint(trace, 2.1), 3);
  EXPECT_EQ(waveform::NearestFinitePoint(trace, 7), 4);
  EXPECT_EQ(waveform::NearestFinitePoint(trace, -3), 0);
  EXPECT_EQ(waveform::NearestFinitePoint(trace, kNaN), -1);
  EXPECT_EQ(waveform::NearestFinitePoint(MakeTrace({3, 1}, {kNaN, 2}), 3), 1);
  EXPECT_EQ(waveform::InverseUnit("s"), "Hz");
  EXPECT_EQ(waveform::InverseUnit("Hz"), "s");
  EXPECT_EQ(waveform::InverseUnit(""), "");
}

TEST(Trace, KeepsWhatALogarithmicAxisCanShow) {
  const Trace trace = MakeTrace({0, 1e-3, 2e-3, 3e-3, 4e-3}, {-1, 0, 5, 0.5, kNaN});
  EXPECT_EQ(trace.NonPositiveTimes(), 1u);
  EXPECT_EQ(trace.NonPositiveValues(), 2u);
  const waveform::Bounds& b = trace.PositiveBounds();
  ASSERT_TRUE(b.valid);
  EXPECT_EQ(b.xMin, 1e-3);
  EXPECT_EQ(b.xMax, 3e-3);
  EXPECT_EQ(b.yMin, 0.5);
  EXPECT_EQ(b.yMax, 5);

  std::vector<waveform::DrawnPoint> drawn{{0, 1}, {1, -2}, {2, 0}, {3, 4}};
  waveform::LeaveOutNonPositive(drawn, true, true);
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn[0].x, 1);
  EXPECT_TRUE(std::isnan(drawn[0].y));
  EXPECT_TRUE(std::isnan(drawn[1].y));
  EXPECT_EQ(drawn[2].y, 4);
}

// On a logarithmic time axis every column spans the same ratio of times: a decade's points
// are shared out as evenly as the next decade's.
TEST(Decimate, ColumnsOfALogarithmicAxisSpanEqualRatios) {
  std::vector<double> x, y;
  for (int i = 0; i <= 4000; ++i) {
    x.push_back(std::pow(10.0, -3 + i / 1000.0));  // 1e-3 .. 10, 1000 points a decade
    y.push_back(i % 2 == 0 ? 1.0 : -1.0);
  }
  const Trace trace = MakeTrace(x, y);
  std::vector<waveform::DrawnPoint> drawn;
  waveform::Decimate(trace, 1e-3, 10, 40, drawn, true);
  // Ten columns a decade, each with both values: two to four points a column.
  std::vector<int> perDecade(4, 0);
  for (const waveform::DrawnPoint& p : drawn) {
    perDecade[std::clamp(static_cast<int>(std::floor(std::log10(p.x) + 3)), 0, 3)]++;
  }
  for (int d = 0; d < 4; ++d) {
    EXPECT_GE(perDecade[d], 20) << d;
    EXPECT_LE(perDecade[d], 45) << d;
  }
  // Linear columns would put nearly all of them into the last decade.
  waveform::Decimate(trace, 1e-3, 10, 40, drawn, false);
  int inFirst = 0;
  for (const waveform::DrawnPoint& p : drawn) inFirst += p.x < 1e-2 ? 1 : 0;
  EXPECT_LE(inFirst, 5);
}

}  // namespace
