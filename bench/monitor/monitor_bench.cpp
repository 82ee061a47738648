// Vector monitor costs, measured through the real window (offscreen).
//
//   monitor_bench [--points=N] [benchmark options]
//
// - DataCallback on points that are not displayed, beside an empty callback of the same shape
//   called the same way in the same run; the difference is what the monitor adds to every point.
// - The simulator thread's time per displayed point (every point a multiple of 100) while the
//   window's thread is busy elsewhere and shows nothing, and while it drains.
// - A run's points numbered from 0, with the contract checks off and on.
// - A run of N points (default 10^7) sent while the window's thread is busy: how much the resident
//   memory grew before the window got to it, and whether the last refresh is what it then shows.
//
// The callbacks are called on a thread of the benchmark's own, as a simulator's background run
// calls them; the window's thread is the main thread.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "binding/callbacks.h"
#include "binding/contract_checker.h"
#include "binding/number_format.h"
#include "common/plot_records.h"
#include "window/Unit1.h"

namespace {

bench::PlotRecords records;

// The window's thread either drains what is posted to it or is busy elsewhere.
std::atomic<bool> windowBusy{false};
std::atomic<bool> benchmarksDone{false};

int EmptyDataCallback(StepValues* /*step*/, int /*valueCount*/, int /*id*/, void* /*userData*/) {
  return 0;
}

// Calls the callback once per iteration through a pointer the compiler cannot see through, as
// the simulator does.
void CallPerPoint(benchmark::State& state, ::DataCallback callback, int pointIndex) {
  benchmark::DoNotOptimize(callback);
  records.step.pointIndex = pointIndex;
  StepValues* step = &records.step;
  for (auto _ : state) {
    benchmark::DoNotOptimize(step);
    benchmark::DoNotOptimize(callback(step, 3, 0, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EmptyCallback(benchmark::State& state) { CallPerPoint(state, EmptyDataCallback, 1); }
void BM_PointNotDisplayed(benchmark::State& state) {
  CallPerPoint(state, binding::DataCallback, 1);
}
void BM_PointDisplayed_WindowBusy(benchmark::State& state) {
  windowBusy.store(true);
  CallPerPoint(state, binding::DataCallback, 0);
}
void BM_PointDisplayed_WindowDraining(benchmark::State& state) {
  windowBusy.store(false);
  CallPerPoint(state, binding::DataCallback, 0);
}
// A run's points numbered up from 0, every hundredth displayed, with the contract checks off and
// on: what the checks add to a point of a sound run.
void PointsOfARun(benchmark::State& state, bool checks) {
  windowBusy.store(false);
  if (checks) binding::contract::Enable();
  binding::InitDataCallback(&records.plot, 0, nullptr);  // a new plot: its points count from 0
  int index = 0;
  for (auto _ : state) {
    records.step.pointIndex = index++;
    benchmark::DoNotOptimize(binding::DataCallback(&records.step, 3, 0, nullptr));
  }
  binding::contract::Disable();
  state.SetItemsProcessed(state.iterations());
}
void BM_PointsOfARun_ChecksOff(benchmark::State& state) { PointsOfARun(state, false); }
void BM_PointsOfARun_ChecksOn(benchmark::State& state) { PointsOfARun(state, true); }
BENCHMARK(BM_EmptyCallback);
BENCHMARK(BM_PointNotDisplayed);
BENCHMARK(BM_PointDisplayed_WindowBusy);
BENCHMARK(BM_PointDisplayed_WindowDraining);
BENCHMARK(BM_PointsOfARun_ChecksOff);
BENCHMARK(BM_PointsOfARun_ChecksOn);

// Keeps each benchmark's time per iteration (ns) for the summary: the best of its repetitions
// (--benchmark_repetitions, best taken in turns with --benchmark_enable_random_interleaving).
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        auto [kept, first] = nsPerPoint.try_emplace(run.benchmark_name(), ns);
        if (!first) kept->second = std::min(kept->second, ns);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nsPerPoint;
};

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  long points = 10'000'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--points=", 9) == 0) {
      points = std::atol(argv[i] + 9);
      for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      --i;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  TForm1 form;
  form.show();
  form.Edit3->setText(QStringLiteral("v(2)"));
  binding::InitDataCallback(&records.plot, 0, nullptr);

  Collector collector;
  long grownKiB = 0;
  bool lastShown = false;
  std::thread simulator([&] {
    benchmark::RunSpecifiedBenchmarks(&collector);

    // A long run while the window is busy: points numbered 0 to points - 1, every hundredth a
    // refresh, the last refresh with a value of its own.
    windowBusy.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the window has stopped draining
    const long before = ResidentKiB();
    const long lastRefresh = (points - 1) / 100 * 100;
    for (long p = 0; p < points; ++p) {
      records.step.pointIndex = static_cast<int>(p);
      records.values[2].value = p == lastRefresh ? 1234.5 : 2.0;
      binding::DataCallback(&records.step, 3, 0, nullptr);
    }
    grownKiB = ResidentKiB() - before;
    windowBusy.store(false);
    benchmarksDone.store(true);
  });

  // The window's thread: drains while asked to, else is busy and shows nothing.
  while (!benchmarksDone.load()) {
    if (windowBusy.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  simulator.join();
  form.DrainAllPostedTexts();
  lastShown = form.Label9->text() ==
              QString::fromStdString(binding::FormatScientific(1234.5, form.DecimalSeparator()));

  auto ns = [&](const char* name) { return collector.nsPerPoint[name]; };
  const double extra = ns("BM_PointNotDisplayed") - ns("BM_EmptyCallback");
  std::printf(
      "\nDataCallback on a point not displayed: %.2f ns, empty callback %.2f ns: %+.2f ns "
      "per point (target: at most 2 ns more)\n",
      ns("BM_PointNotDisplayed"), ns("BM_EmptyCallback"), extra);
  std::printf(
      "Caller's time per displayed point: %.0f ns with the window busy, %.0f ns with it "
      "draining\n",
      ns("BM_PointDisplayed_WindowBusy"), ns("BM_PointDisplayed_WindowDraining"));
  std::printf(
      "%ld points (%ld refreshes) while the window was busy: resident memory grew by "
      "%ld KiB; last refresh shown afterwards: %s\n",
      points, (points + 99) / 100, grownKiB, lastShown ? "yes" : "NO");
  const int breaches = binding::contract::Program().BreachCount();
  const double checks = ns("BM_PointsOfARun_ChecksOn") - ns("BM_PointsOfARun_ChecksOff");
  std::printf(
      "A run's points with the contract checks off: %.2f ns, on: %.2f ns per point (%+.2f ns); "
      "rules broken: %d\n",
      ns("BM_PointsOfARun_ChecksOff"), ns("BM_PointsOfARun_ChecksOn"), checks, breaches);
  // A point that is not displayed, with the checks on: what the monitor and the checks together
  // add to an empty callback.
  std::printf(
      "DataCallback on a point not displayed with the checks on: %+.2f ns per point over the "
      "empty callback (target: at most 2 ns more)\n",
      extra + checks);
  benchmark::Shutdown();
  return lastShown && breaches == 0 ? 0 : 1;
}
