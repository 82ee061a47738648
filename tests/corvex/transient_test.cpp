// The transient engine on its own, with a host that only stores the points.
#include <gtest/gtest.h>

#include <limits>

#include "netlist.h"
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

}  // namespace
}  // namespace corvex
