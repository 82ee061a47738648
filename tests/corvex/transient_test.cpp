// The transient engine on its own, with a host that only stores the points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host.h"
#include "netlist.h"
#include "text.h"
#include "transient.h"

namespace corvex {
namespace {

class Points : public RunHooks {
 public:
  double External(const Source& source, double) override { return source.wave.dc; }
  void Sync(double, double&, double) override {}
  double BreakpointAfter(double) override { return std::numeric_limits<double>::infinity(); }
  void Accept(const AcceptedPoint& point) override { times.push_back(point.time); }
  std::vector<double> times;
};

std::shared_ptr<const Circuit> Load(std::vector<std::string> lines) {
  std::vector<SourceLine> deck;
  for (size_t i = 0; i < lines.size(); ++i) deck.push_back({static_cast<int>(i + 1), lines[i]});
  DeckResult r = ParseDeck(deck, DeckContext{});
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  return r.circuit;
}

// A pulse train much faster than the step puts a point on every corner.
const std::vector<std::string> kFastPulse{"fast", "V1 1 0 PULSE(0 1 0 1n 1n 1n 4n)", "R1 1 0 1",
                                          ".tran 1u 10u"};

TEST(Transient, BreakpointsOfAFastPulseTrainAllBecomePoints) {
  auto circuit = Load(kFastPulse);
  TransientRun run(circuit, *circuit->tran);
  Points points;
  std::atomic<bool> halt{false};
  std::string error;
  ASSERT_EQ(run.Continue(points, halt, error), TransientRun::Outcome::Finished) << error;
  // Four corners per 4 ns period over 10 us, besides the grid.
  EXPECT_GT(points.times.size(), 9000u);
  EXPECT_EQ(points.times.back(), circuit->tran->tstop);
}

TEST(Transient, RunStopsWhenBreakpointsPassItsLimit) {
  auto circuit = Load(kFastPulse);
  TransientRun run(circuit, *circuit->tran, RunLimits{500, 1e9});
  Points points;
  std::atomic<bool> halt{false};
  std::string error;
  EXPECT_EQ(run.Continue(points, halt, error), TransientRun::Outcome::Failed);
  EXPECT_EQ(points.times.size(), 500u);
  EXPECT_NE(error.find("after 501 points"), std::string::npos) << error;
}

TEST(Transient, HaltedRunContinuesWhereItStopped) {
  auto circuit = Load({"rc", "V1 1 0 1", "R1 1 2 1", "C1 2 0 1", ".tran 1m 10m uic"});
  TransientRun run(circuit, *circuit->tran);
  Points points;
  std::atomic<bool> halt{true};
  std::string error;
  EXPECT_EQ(run.Continue(points, halt, error), TransientRun::Outcome::Halted);
  EXPECT_EQ(points.times, std::vector<double>{0.0});
  halt = false;
  EXPECT_EQ(run.Continue(points, halt, error), TransientRun::Outcome::Finished);
  EXPECT_EQ(points.times.size(), 11u);
}

// Found by fuzzing: a capacitor with both terminals on ground was stamped into the row of ground,
// before the start of the right-hand side. It carries nothing and touches no node.
TEST(Transient, ACapacitorFromGroundToGroundIsLeftOut) {
  auto circuit = Load({"", "c 0 0 1", "C1 2 0 1", ".tran 1 1"});
  TransientRun run(circuit, *circuit->tran);
  Points points;
  std::atomic<bool> halt{false};
  std::string error;
  ASSERT_EQ(run.Continue(points, halt, error), TransientRun::Outcome::Finished) << error;
  EXPECT_EQ(points.times, (std::vector<double>{0.0, 1.0}));
}

// A diode driven hard through an inductor: Newton's method fails the regular step, which splits
// into thousands of pieces. A halt takes effect between them, and the resumed run goes on inside
// the step, to the very values of a run never halted.
TEST(Transient, HaltTakesEffectInsideASplitStep) {
  auto circuit = Load({"split", "VX in 0 EXTERNAL 1000", "L1 in b 1m ic=0", "C1 b 5 1n",
                       "Rp x 5 1k", "D1 b c dm 2", "Rc c 0 5k", ".model dm D(IS=1e-14 N=1.5)",
                       ".ic v(b)=0.5", ".tran 0.5u 1u"});
  // Every piece of a step values the external source once.
  struct Counting : Points {
    double External(const Source& source, double t) override {
      if (++calls == haltAt) halt = true;
      return Points::External(source, t);
    }
    void Accept(const AcceptedPoint& point) override {
      Points::Accept(point);
      std::vector<double> row{point.time};
      row.insert(row.end(), point.x, point.x + point.nodes);
      for (int k : point.currents) row.push_back(point.x[k]);
      rows.push_back(std::move(row));
    }
    int calls = 0, haltAt = -1;
    std::atomic<bool> halt{false};
    std::vector<std::vector<double>> rows;
  };
  std::string error;
  TransientRun whole(circuit, *circuit->tran);
  Counting uninterrupted;
  ASSERT_EQ(whole.Continue(uninterrupted, uninterrupted.halt, error),
            TransientRun::Outcome::Finished)
      << error;
  ASSERT_GT(uninterrupted.calls, 1000) << "the circuit no longer splits its steps";

  TransientRun run(circuit, *circuit->tran);
  Counting halted;
  halted.haltAt = 500;
  ASSERT_EQ(run.Continue(halted, halted.halt, error), TransientRun::Outcome::Halted) << error;
  EXPECT_EQ(halted.calls, halted.haltAt);
  EXPECT_EQ(halted.times, std::vector<double>{0.0});

  halted.halt = false;
  ASSERT_EQ(run.Continue(halted, halted.halt, error), TransientRun::Outcome::Finished) << error;
  EXPECT_EQ(halted.calls, uninterrupted.calls);
  EXPECT_EQ(halted.rows, uninterrupted.rows);
}

// The fuzzing build bounds a run's solves; any build stops a run at the limit it was given.
TEST(Transient, RunStopsAtItsLimitOfSolves) {
  auto circuit = Load({"rc", "V1 1 0 1", "R1 1 2 1", "C1 2 0 1", ".tran 1m 10m uic"});
  TransientRun run(circuit, *circuit->tran, RunLimits{1e6, 1e9, 5});
  Points points;
  std::atomic<bool> halt{false};
  std::string error;
  EXPECT_EQ(run.Continue(points, halt, error), TransientRun::Outcome::Failed);
  EXPECT_NE(error.find("solves: more than a run may make"), std::string::npos) << error;
  EXPECT_LT(points.times.size(), 11u);
}
// The limits of a run fall anywhere among its regular steps: it stores as many points as they
// allow, the very points of a run without them, and stops at the next.
TEST(Transient, RunStopsAtItsLimitsAmongRegularSteps) {
  auto circuit = Load({"rc", "V1 1 0 1", "R1 1 2 1", "C1 2 0 1", ".tran 1m 10 uic"});
  auto runWith = [&](RunLimits limits, std::string& error) {
    TransientRun run(circuit, *circuit->tran, limits);
    Points points;
    std::atomic<bool> halt{false};
    error.clear();
    const TransientRun::Outcome outcome = run.Continue(points, halt, error);
    EXPECT_EQ(outcome == TransientRun::Outcome::Failed, !error.empty()) << error;
    return points.times;
  };
  std::string error;
  const std::vector<double> all = runWith({}, error);
  ASSERT_EQ(all.size(), 10001u) << error;
  auto isStart = [&](const std::vector<double>& times) {
    return std::equal(times.begin(), times.end(), all.begin());
  };
  // time, v(1), v(2) and i(v1): four values a point. The run stops at the point past the limit.
  for (size_t points : {1, 2, 3, 777, 10000}) {
    const double limit = static_cast<double>(points);
    const std::string at =
        "at time " + FormatE(all[points]) + " after " + FormatRough(limit + 1) + " points";
    for (RunLimits limits :
         {RunLimits{limit, 1e9}, RunLimits{limit + 0.5, 1e9}, RunLimits{1e9, 4 * limit},
          RunLimits{1e9, 4 * limit + 3}, RunLimits{limit, 4 * limit}}) {
      const std::vector<double> times = runWith(limits, error);
      EXPECT_EQ(times.size(), points) << limits.points << " " << limits.values;
      EXPECT_TRUE(isStart(times));
      EXPECT_NE(error.find(at), std::string::npos) << error;
    }
  }
  // The point at time 0 takes a solve and the first step ten, one for each of its pieces; every
  // later step takes one. The run stops at the solve past the limit.
  for (double solves : {11.0, 12.0, 40.0, 5000.0, 5001.0}) {
    const std::vector<double> times = runWith({1e9, 1e9, solves}, error);
    EXPECT_EQ(times.size(), static_cast<size_t>(solves) - 8) << solves;
    EXPECT_TRUE(isStart(times));
    EXPECT_NE(error.find("solves: more than a run may make"), std::string::npos) << error;
  }
}

// A host's Sync that shortens every thirteenth step it is asked about, the same in both runs.
void ShortenSome(int& calls, double& step) {
  if (++calls % 13 == 0) step *= 0.4;
}

// The values the test host's source callbacks give (host.cpp).
double HostVoltage(double t) { return t > 0.005 ? 4.5 : 3.5; }
double HostCurrent(double t) { return t > 0.002 ? 0.0017 : 0.0028; }

class Circuits : public testing::TestWithParam<std::vector<std::string>> {};

// Through the library, a linear circuit's regular steps make the host's callbacks and store the
// point inline; they give, bit for bit, what the engine gives through plain hooks, with steps the
// host shortens among them.
TEST_P(Circuits, RunThroughTheLibraryGivesTheEnginesOwnValues) {
  struct Rows : Points {
    double External(const Source& source, double t) override {
      return source.voltage ? HostVoltage(t) : HostCurrent(t);
    }
    void Sync(double, double& h, double) override { ShortenSome(calls, h); }
    void Accept(const AcceptedPoint& point) override {
      columns[0].push_back(point.time);
      for (size_t k = 0; k < point.unknowns.size(); ++k)
        columns[k + 1].push_back(point.x[point.unknowns[k]]);
    }
    int calls = 0;
    std::vector<std::vector<double>> columns;
  };
  auto circuit = Load(GetParam());
  TransientRun run(circuit, *circuit->tran);
  Rows own;
  own.columns.resize(run.VectorNames().size());
  std::atomic<bool> halt{false};
  std::string error;
  ASSERT_EQ(run.Continue(own, halt, error), TransientRun::Outcome::Finished) << error;
  ASSERT_GT(own.columns[0].size(), 100u);

  corvex_test::Host host;
  int calls = 0;
  host.onSync = [&](double, double* step) { ShortenSome(calls, *step); };
  ASSERT_EQ(host.Circ(GetParam()), 0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_EQ(calls, own.calls);
  for (size_t k = 0; k < run.VectorNames().size(); ++k) {
    const std::vector<double> values = host.Values(run.VectorNames()[k]);
    const std::vector<double>& expected = own.columns[k];
    ASSERT_EQ(values.size(), expected.size()) << run.VectorNames()[k];
    EXPECT_EQ(std::memcmp(values.data(), expected.data(), values.size() * sizeof(double)), 0)
        << run.VectorNames()[k];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transient, Circuits,
    testing::Values(
        // One capacitor to ground, and a host's source.
        std::vector<std::string>{"rc", "V1 1 0 EXTERNAL", "R1 1 2 1k", "C1 2 0 1u ic=0", "V2 3 0 1",
                                 "R2 3 0 1", ".tran 10u 10m uic"},
        // A pulse, evaluated at every step.
        std::vector<std::string>{"pulse", "V1 1 0 PULSE(0 1 1m 1m 1m 2m 5m)", "R1 1 2 1k",
                                 "C1 2 0 1u", ".tran 10u 10m"},
        // A capacitor between two nodes and a current from the host.
        std::vector<std::string>{"floating", "I1 0 1 EXTERNAL", "R1 1 0 1k", "C1 1 2 1u",
                                 "R2 2 0 2k", "C2 2 0 0.5u", ".tran 10u 10m"},
        // Five capacitors to ground, through the wider vectors.
        std::vector<std::string>{"ladder", "V1 1 0 EXTERNAL", "R1 1 2 1k", "C1 2 0 1u", "R2 2 3 1k",
                                 "C2 3 0 1u", "R3 3 4 1k", "C3 4 0 1u", "R4 4 5 1k", "C4 5 0 1u",
                                 "R5 5 6 1k", "C5 6 0 1u", ".tran 10u 10m uic"},
        // Points stored only from a start time on, reached by regular steps.
        std::vector<std::string>{"late", "V1 1 0 EXTERNAL", "R1 1 2 1k", "C1 2 0 1u ic=0",
                                 ".tran 10u 10m 3.3m uic"}));

}  // namespace
}  // namespace corvex
