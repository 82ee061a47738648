// What cxGet_Vec_Info hands over is the stored values themselves: reading a large vector again
// and again takes no memory of its own, and a record read during a background run stays whole
// while the run adds to the plot and moves it to larger storage: its values below its length
// never change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"

namespace corvex_test {
namespace {

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The memory a process may take besides a run's results: the circuit's and the run's own, the
// pages populated ahead of the last rows. The thread sanitizer keeps a shadow of every place
// written or read, several times its size, which leaves nothing to compare.
constexpr double kBesides = 12e6;
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeSaysIt = false;
#else
constexpr bool kResidentSizeSaysIt = true;
#endif

TEST(Records, RepeatedReadsOfALargeVectorTakeNoMemoryOfTheirOwn) {
  Host host;
  host.recordPoints = false;
  ASSERT_EQ(host.Circ({"rc", "V1 1 0 1", "R1 1 2 1", "C1 2 0 1 ic=0", ".tran 1u 5 uic"}), 0);
  const double before = ResidentBytes();
  ASSERT_EQ(host.Command("run"), 0);
  const std::vector<std::string> names = host.AllVecs("tran1");
  ASSERT_EQ(names, (std::vector<std::string>{"time", "v(1)", "v(2)", "i(v1)"}));
  constexpr int kPoints = 5000001;
  const double results = double{kPoints} * static_cast<double>(names.size()) * sizeof(double);
  // Each vector three times, as a host's window refreshes: the values are the run's.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + ", round " + std::to_string(round));
      const VectorData* v = host.Vector(name);
      ASSERT_NE(v, nullptr);
      ASSERT_EQ(v->length, kPoints);
      const double* values = v->realData;
      for (int k = 0; k < kPoints; k += name == "time" ? 1 : 997) {
        const double t = k * 1e-6;
        const double expected = name == "time"   ? t
                                : name == "v(1)" ? 1.0
                                : name == "v(2)" ? 1.0 - std::exp(-t)
                                                 : -std::exp(-t);
        ASSERT_NEAR(values[k], expected, name == "time" ? 1e-9 : 1e-6) << k;
      }
    }
    if (kResidentSizeSaysIt) {
      EXPECT_LT(ResidentBytes() - before, results + kBesides)
          << "results of " << results / 1e6 << " MB";
    }
  }
}

TEST(Records, ARecordReadDuringABackgroundRunStaysWholeWhileTheRunAddsToIt) {
  Host host;
  host.recordPoints = false;
  // Half steps from the middle on: the run stores half as many points again as it made room for
  // at its start, and moves to larger storage on its way.
  host.onSync = [](double t, double* step) {
    if (t >= 0.5 && *step > 0.75e-6) *step = 0.5e-6;
  };
  ASSERT_EQ(host.Circ({"rc", "V1 1 0 1", "R1 1 2 1", "C1 2 0 1 ic=0", ".tran 1u 1 uic"}), 0);
  const double before = ResidentBytes();
  constexpr int kHeld = 200000, kPoints = 1500001;
  host.gate.Arm(kHeld);
  ASSERT_EQ(host.Command("bg_run"), 0);
  host.gate.WaitReached();
  const VectorData* held = host.Vector("v(2)");
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->length, kHeld + 1);
  const std::vector<double> seen(held->realData, held->realData + held->length);
  host.gate.Release();
  // Read again and again while the run goes on, with no other call that could take it away.
  bool running = true;
  for (int reads = 0; running || reads < 2; ++reads) {
    running = host.Running();
    ASSERT_EQ(std::memcmp(held->realData, seen.data(), seen.size() * sizeof(double)), 0)
        << "read " << reads;
  }
  host.WaitBackgroundDone();
  // The plot holds the record's values, and every point.
  const VectorData* now = host.Vector("v(2)");
  ASSERT_NE(now, nullptr);
  ASSERT_EQ(now->length, kPoints);
  EXPECT_EQ(std::memcmp(now->realData, seen.data(), seen.size() * sizeof(double)), 0);
  const VectorData* time = host.Vector("time");
  ASSERT_EQ(time->length, kPoints);
  for (int k = 1; k < kPoints; ++k)
    ASSERT_NEAR(time->realData[k] - time->realData[k - 1], k <= 500000 ? 1e-6 : 0.5e-6, 1e-12) << k;
  // Once the records read before the move are gone, the storage it moved from is given back.
  for (int k = 0; k < 4; ++k) host.Vector("i(v1)");
  if (kResidentSizeSaysIt) {
    EXPECT_LT(ResidentBytes() - before, double{kPoints} * 4 * sizeof(double) + kBesides);
  }
}

// A ladder's run, narrow and wide (whose rows reach the plot through other threads), halted
// from its own callback in the middle of a stage and resumed: a read from the callback holds every
// point so far, and the plot ends with the very values of a run that was not halted, and those
// sent to the host.
TEST(Records, AHaltedRunThatGoesOnKeepsEveryPointWhateverItsWidth) {
  for (const int sections : {100, 300}) {
    SCOPED_TRACE(std::to_string(sections) + " sections");
    std::vector<std::string> lines{"ladder", "V1 1 0 1"};
    for (int k = 1; k <= sections; ++k) {
      lines.push_back("R" + std::to_string(k) + " " + std::to_string(k) + " " +
                      std::to_string(k + 1) + " 1");
      lines.push_back("C" + std::to_string(k) + " " + std::to_string(k + 1) + " 0 1u");
    }
    lines.push_back(".tran 1u 10m uic");
    constexpr int kPoints = 10001, kHalt = 5003;
    Host host;
    host.recordPoints = false;
    ASSERT_EQ(host.Circ(lines), 0);
    ASSERT_EQ(host.Command("run"), 0);  // tran1, in one go
    const std::string probe = "v(" + std::to_string(sections) + ")";
    std::vector<double> sent;  // the probe's value at every point of tran2
    int probeIndex = -1, lengthAtHalt = -1;
    host.onInitData = [&](PlotDescription* plot) {
      for (int i = 0; i < plot->vectorCount; ++i)
        if (probe == plot->vectors[i]->name) probeIndex = i;
    };
    host.onData = [&](StepValues* step, int) {
      sent.push_back(step->values[probeIndex]->value);
      if (step->pointIndex == kHalt) {
        lengthAtHalt = host.Vector(probe)->length;
        EXPECT_EQ(host.Command("bg_halt"), 0);
      }
    };
    ASSERT_EQ(host.Command("bg_run"), 0);  // tran2
    host.WaitBackgroundDone();
    EXPECT_EQ(lengthAtHalt, kHalt + 1);
    EXPECT_EQ(host.Vector("tran2." + probe)->length, kHalt + 1);
    host.ClearEvents();
    ASSERT_EQ(host.Command("bg_resume"), 0);
    host.WaitBackgroundDone();
    ASSERT_EQ(sent.size(), size_t{kPoints});
    for (const std::string& name : host.AllVecs("tran1")) {
      const std::vector<double> whole = host.Values("tran1." + name);
      const std::vector<double> resumed = host.Values("tran2." + name);
      ASSERT_EQ(whole.size(), size_t{kPoints}) << name;
      ASSERT_EQ(resumed.size(), whole.size()) << name;
      const auto differs =
          std::mismatch(resumed.begin(), resumed.end(), whole.begin(), [](double a, double b) {
            return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
          });
      EXPECT_EQ(differs.first, resumed.end())
          << name << " differs first at " << differs.first - resumed.begin();
      if (name == probe) {
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), resumed.begin(), [](double a, double b) {
          return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
        }));
      }
    }
  }
}

}  // namespace
}  // namespace corvex_test
