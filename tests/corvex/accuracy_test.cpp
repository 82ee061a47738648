// The simulator's answers against analytic and hand-solved results, through the library.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "host.h"

namespace corvex_test {
namespace {

// The value of vector name at the point whose time is exactly t; fails if there is none.
double At(Host& host, const std::string& name, double t) {
  std::vector<double> time = host.Values("time"), values = host.Values(name);
  EXPECT_EQ(time.size(), values.size());
  for (size_t i = 0; i < time.size(); ++i)
    if (time[i] == t) return values[i];
  ADD_FAILURE() << "no point at exactly t = " << t;
  return NAN;
}

bool HasPointAt(Host& host, double t) {
  for (double x : host.Values("time"))
    if (x == t) return true;
  return false;
}

TEST(Accuracy, BuiltInRcFollowsTheExactCharge) {
  Host host;
  ASSERT_EQ(host.Circ(BuiltInRc()), 0);
  ASSERT_EQ(host.Command("run"), 0);
  std::vector<double> time = host.Values("time");
  ASSERT_EQ(time.size(), 300001u);
  EXPECT_EQ(time.back(), 3.0);
  for (double t : {1.0, 2.0, 3.0}) {
    size_t k = static_cast<size_t>(std::lround(t / 10e-6));
    EXPECT_NEAR(time[k], t, 1e-12);
    EXPECT_NEAR(host.Values("v(2)")[k], 1.0 - std::exp(-time[k]), 1e-6) << "t = " << t;
  }
  // The external source follows the host's callback, which gets the source's name.
  EXPECT_EQ(At(host, "v(11)", 0.0), 3.5);
  EXPECT_EQ(host.Values("v(11)").back(), 4.5);
  EXPECT_EQ(host.externalNames, std::vector<std::string>{"V2"});
  // Current into the source's positive terminal: the source delivers 1 - v(2) amperes.
  EXPECT_NEAR(host.Values("i(v1)").back(), -(1.0 - host.Values("v(2)").back()), 1e-9);
}

TEST(Accuracy, SeriesRlcRingsAsTheAnalyticSolution) {
  // C discharging through R and L: v(t) = e^-at (cos wt + a/w sin wt).
  Host host;
  ASSERT_EQ(
      host.Circ({"rlc", "C1 1 0 1u ic=1", "R1 1 2 10", "L1 2 0 1m ic=0", ".tran 0.1u 0.5m uic"}),
      0);
  ASSERT_EQ(host.Command("run"), 0);
  const double a = 10.0 / (2 * 1e-3), w0 = 1.0 / std::sqrt(1e-3 * 1e-6);
  const double w = std::sqrt(w0 * w0 - a * a);
  std::vector<double> time = host.Values("time"), v = host.Values("v(1)");
  ASSERT_EQ(time.size(), 5001u);
  double worst = 0.0;
  for (size_t i = 0; i < time.size(); ++i) {
    double t = time[i];
    double exact = std::exp(-a * t) * (std::cos(w * t) + a / w * std::sin(w * t));
    worst = std::max(worst, std::abs(v[i] - exact));
  }
  EXPECT_LT(worst, 1e-4);
}

// Solves (vs - v) / r = is (e^(v/nvt) - 1) for the junction voltage by bisection.
double DiodeByHand(double vs, double r, double is, double n, double rs) {
  const double vt = 1.380649e-23 * 300.15 / 1.602176634e-19;
  double lo = std::min(0.0, vs), hi = std::max(0.0, vs);
  for (int i = 0; i < 200; ++i) {
    double vj = 0.5 * (lo + hi);
    double id = is * std::expm1(vj / (n * vt));
    // The node voltage behind RS must leave the current id through R as well.
    double node = vj + id * rs;
    ((vs - node) / r > id ? lo : hi) = vj;
  }
  double vj = 0.5 * (lo + hi);
  return vj + is * std::expm1(vj / (n * vt)) * rs;
}

struct DiodeCase {
  double vs, r, is, n, rs;
};

class DiodeOperatingPoint : public testing::TestWithParam<DiodeCase> {};

TEST_P(DiodeOperatingPoint, MatchesTheHandSolution) {
  const DiodeCase& c = GetParam();
  Host host;
  char model[128];
  std::snprintf(model, sizeof model, ".model dm D(IS=%.17g N=%.17g RS=%.17g)", c.is, c.n, c.rs);
  ASSERT_EQ(host.Circ({"diode", "V1 1 0 " + std::to_string(c.vs), "R1 1 2 " + std::to_string(c.r),
                       "D1 2 0 dm", model, ".tran 1m 2m"}),
            0);
  ASSERT_EQ(host.Command("run"), 0);
  double expected = DiodeByHand(c.vs, c.r, c.is, c.n, c.rs);
  // Every point is the same operating point: a DC circuit.
  for (double v : host.Values("v(2)")) EXPECT_NEAR(v, expected, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiodeOperatingPoint,
                         testing::Values(DiodeCase{5, 1000, 1e-14, 1, 0},
                                         DiodeCase{5, 1000, 1e-14, 1, 10},
                                         DiodeCase{1, 100, 1e-9, 2, 0},
                                         DiodeCase{20, 10, 1e-12, 1, 0.5},
                                         DiodeCase{-5, 1000, 1e-14, 1, 0}));

TEST(Accuracy, DiodeRectifierSettlesOnBothHalfWaves) {
  // A half-wave rectifier driven by a sine: the diode switches on and off every period.
  Host host;
  ASSERT_EQ(host.Circ({"rectifier", "V1 1 0 SIN(0 5 1k)", "D1 1 2 dm", "R1 2 0 1k",
                       ".model dm D(IS=1e-14)", ".tran 1u 3m"}),
            0);
  ASSERT_EQ(host.Command("run"), 0);
  std::vector<double> t = host.Values("time"), out = host.Values("v(2)");
  ASSERT_EQ(t.size(), 3001u);
  for (size_t i = 0; i < t.size(); ++i) {
    // No storage: each point is the operating point at the source's present value.
    double in = 5 * std::sin(2 * std::numbers::pi * 1e3 * t[i]);
    EXPECT_NEAR(out[i], in - DiodeByHand(in, 1000, 1e-14, 1, 0), 1e-6) << t[i];
  }
}

// Breakpoints: a point falls exactly on each, and the run goes on to the stop time.
TEST(Accuracy, PointsFallOnBreakpoints) {
  Host host;
  ASSERT_EQ(host.Circ({"rc", "V1 1 0 PULSE(0 1 0.3m 0.1m 0.1m 0.5m)", "R1 1 2 1k", "C1 2 0 1u",
                       "I1 0 2 PWL(0 0 0.77m 1u 1.2m 0)", ".tran 7u 3m"}),
            0);
  host.SetBkpt(0.0015);
  ASSERT_EQ(host.Command("run"), 0);
  // Source corners (sums of the pulse's times are within rounding), the host's breakpoint
  // exactly, and the stop time.
  for (double t : {0.0003, 0.0004, 0.0009, 0.001, 0.00077, 0.0012}) {
    bool near = false;
    for (double x : host.Values("time")) near = near || std::abs(x - t) < 1e-15;
    EXPECT_TRUE(near) << t;
  }
  EXPECT_TRUE(HasPointAt(host, 0.0015));
  EXPECT_EQ(host.Values("time").back(), 0.003);
  // After the breakpoint the run goes back to the grid of the step.
  EXPECT_TRUE(HasPointAt(host, 215 * 7e-6));
  std::vector<double> t = host.Values("time"), v = host.Values("v(1)");
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] > 0.00041 && t[i] < 0.00089) {
      EXPECT_EQ(v[i], 1.0) << t[i];
    }
}

TEST(Accuracy, PointsAreStoredFromTheStartTimeOn) {
  Host host;
  ASSERT_EQ(host.Circ({"rc", "V1 1 0 1", "R1 1 2 1k", "C1 2 0 1u", ".tran 0.03m 3m 1m uic"}), 0);
  ASSERT_EQ(host.Command("run"), 0);
  std::vector<double> t = host.Values("time");
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), 1e-3);  // a breakpoint, though not on the step's grid
  EXPECT_EQ(t.back(), 3e-3);
  EXPECT_NEAR(host.Values("v(2)").front(), 1 - std::exp(-1.0), 1e-4);
}

TEST(Accuracy, SyncCallbackThatShortensTheStepGetsItsPoint) {
  Host host;
  host.onSync = [](double time, double* step) {
    if (time < 0.002 && time + *step > 0.002) *step = 0.002 - time;
  };
  ASSERT_EQ(host.Circ({"rc", "V1 1 0 1", "R1 1 2 1k", "C1 2 0 1u", ".tran 7u 5m uic"}), 0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_TRUE(HasPointAt(host, 0.002));
  EXPECT_NEAR(At(host, "v(2)", 0.002), 1.0 - std::exp(-2.0), 1e-5);
}

// A breakpoint the host sets while the run is on, here from its own callback, gets its point
// like one set before the run.
TEST(Accuracy, BreakpointSetDuringTheRunGetsItsPoint) {
  Host host;
  bool set = false;
  host.onSync = [&](double time, double*) {
    if (!set && time > 0.001) {
      set = true;
      host.SetBkpt(0.0023456);
    }
  };
  ASSERT_EQ(host.Circ({"rc", "V1 1 0 1", "R1 1 2 1k", "C1 2 0 1u", ".tran 7u 5m uic"}), 0);
  ASSERT_EQ(host.Command("run"), 0);
  ASSERT_TRUE(set);
  EXPECT_TRUE(HasPointAt(host, 0.0023456));
  EXPECT_NEAR(At(host, "v(2)", 0.0023456), 1.0 - std::exp(-2.3456), 1e-5);
}

struct WaveCase {
  const char* source;
  std::function<double(double)> expected;
};

class Waveforms : public testing::TestWithParam<WaveCase> {};

// A source across a resistor: the node follows the waveform at every point.
TEST_P(Waveforms, NodeFollowsTheSource) {
  Host host;
  ASSERT_EQ(
      host.Circ({"wave", std::string("V1 1 0 ") + GetParam().source, "R1 1 0 1k", ".tran 10u 4m"}),
      0);
  ASSERT_EQ(host.Command("run"), 0);
  std::vector<double> t = host.Values("time"), v = host.Values("v(1)");
  ASSERT_FALSE(t.empty());
  for (size_t i = 0; i < t.size(); ++i)
    ASSERT_NEAR(v[i], GetParam().expected(t[i]), 1e-9) << GetParam().source << " at " << t[i];
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Waveforms,
    testing::Values(WaveCase{"DC 2.5", [](double) { return 2.5; }},
                    WaveCase{"-3", [](double) { return -3.0; }},
                    WaveCase{"PULSE(1 2 1m 0.5m 0.5m 1m 3m)",
                             [](double at) {
                               double tt = at < 1e-3 ? -1 : std::fmod(at - 1e-3, 3e-3);
                               if (tt < 0) return 1.0;
                               if (tt < 0.5e-3) return 1 + tt / 0.5e-3;
                               if (tt < 1.5e-3) return 2.0;
                               if (tt < 2e-3) return 2 - (tt - 1.5e-3) / 0.5e-3;
                               return 1.0;
                             }},
                    WaveCase{"SIN(0.5 2 500 1m 100)",
                             [](double at) {
                               return at < 1e-3 ? 0.5
                                                : 0.5 + 2 * std::exp(-100 * (at - 1e-3)) *
                                                            std::sin(2 * std::numbers::pi * 500 *
                                                                     (at - 1e-3));
                             }},
                    WaveCase{"PWL(0 0 1m 1 2m 1 3m -1)", [](double at) {
                               if (at <= 1e-3) return at / 1e-3;
                               if (at <= 2e-3) return 1.0;
                               if (at <= 3e-3) return 1 - 2 * (at - 2e-3) / 1e-3;
                               return -1.0;
                             }}));

TEST(Accuracy, PwlFileIsReadFromTheInputPath) {
  auto dir = FreshTempDir("corvex_pwl_test");
  std::ofstream(dir / "wave.txt") << "* time value\n0 0\n1m 2\n2m, 2\n";
  Host host;
  host.InputPath(dir.string() + "/");
  ASSERT_EQ(host.Circ({"pwl", "I1 0 1 PWL FILE=wave.txt", "R1 1 0 1k", ".tran 10u 3m"}), 0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_NEAR(At(host, "v(1)", 0.0005), 1000.0, 1e-9);
  EXPECT_NEAR(host.Values("v(1)").back(), 2000.0, 1e-9);
  std::filesystem::remove_all(dir);
}

TEST(Accuracy, ControlledSourcesApplyTheirGain) {
  Host host;
  ASSERT_EQ(host.Circ({"gain", "V1 1 0 1.5", "R1 1 0 1k", "E1 2 0 1 0 -4", "R2 2 0 1k",
                       "G1 0 3 1 0 2m", "R3 3 0 500", ".tran 1m 2m"}),
            0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_NEAR(host.Values("v(2)").back(), -6.0, 1e-12);
  EXPECT_NEAR(host.Values("v(3)").back(), 1.5 * 2e-3 * 500, 1e-12);
}

TEST(Accuracy, InitialConditionsWithAndWithoutUic) {
  Host host;
  // Without uic the operating point holds .ic nodes; with uic capacitors start at them.
  ASSERT_EQ(host.Circ({"ic", "R1 1 0 1", "C1 1 0 1", ".ic v(1)=2", ".tran 1m 1 uic"}), 0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_NEAR(host.Values("v(1)").back(), 2.0 * std::exp(-1.0), 1e-6);
  ASSERT_EQ(host.Circ({"ic", "R1 1 0 1", "C1 1 0 1", ".ic v(1)=2", ".tran 1m 1"}), 0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_NEAR(host.Values("v(1)").front(), 2.0, 1e-6);
}

// Three nodes charged from one source, each through 1 ohm, with its own capacitor to ground
// (0: none, then a divider to ground): every node follows its own exponential, whether the
// capacitors are all alike or not.
TEST(Accuracy, CapacitorsToGroundChargeEachWithItsOwnTimeConstant) {
  struct Case {
    double c[3];
  };
  for (const Case& k : {Case{{1.0, 1.0, 1.0}}, Case{{1.0, 2.0, 0.5}}, Case{{0.5, 0.0, 0.5}}}) {
    std::vector<std::string> deck{"three", "V1 1 0 1"};
    for (int j = 0; j < 3; ++j) {
      const std::string node = std::to_string(j + 2);
      deck.push_back("R" + node + " 1 " + node + " 1");
      deck.push_back(k.c[j] > 0.0
                         ? "C" + node + " " + node + " 0 " + std::to_string(k.c[j]) + " ic=0"
                         : "RG" + node + " " + node + " 0 1");
    }
    deck.push_back(".tran 1m 1 uic");
    Host host;
    ASSERT_EQ(host.Circ(deck), 0);
    ASSERT_EQ(host.Command("run"), 0);
    for (int j = 0; j < 3; ++j) {
      const double exact = k.c[j] > 0.0 ? 1.0 - std::exp(-1.0 / k.c[j]) : 0.5;
      EXPECT_NEAR(host.Values("v(" + std::to_string(j + 2) + ")").back(), exact, 1e-6)
          << "node " << j + 2 << " with " << k.c[j] << " F";
    }
  }
}

TEST(Accuracy, CapacitorOnlyNodeGetsAnOperatingPointAndSharesCharge) {
  // Node 2 is reached only through capacitors: its operating point is 0 V; a step at the input
  // then divides between the two equal capacitors.
  Host host;
  ASSERT_EQ(host.Circ({"divider", "V1 1 0 PULSE(0 1 1m 1u 1u 10m)", "C1 1 2 1u", "C2 2 0 1u",
                       ".tran 1u 3m"}),
            0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_NEAR(host.Values("v(2)").front(), 0.0, 1e-12);
  EXPECT_NEAR(host.Values("v(2)").back(), 0.5, 1e-9);
}

}  // namespace
}  // namespace corvex_test
