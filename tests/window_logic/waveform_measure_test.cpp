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
