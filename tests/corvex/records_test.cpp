// What cxGet_Vec_Info hands over is the stored values themselves: reading a large vector again
// and again takes no memory of its own, and a record read during a background run stays whole
// while the run adds to the plot and moves it to larger storage: its values below its length
// never change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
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
// pages populated ahead of the last rows.
constexpr double kBesides = 12e6;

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
    EXPECT_LT(ResidentBytes() - before, results + kBesides)
        << "results of " << results / 1e6 << " MB";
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
  EXPECT_LT(ResidentBytes() - before, double{kPoints} * 4 * sizeof(double) + kBesides);
}

}  // namespace
}  // namespace corvex_test
