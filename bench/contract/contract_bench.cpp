// What the contract checks cost a callback: off (the state the bench starts in) beside a call
// without any hook, and on beside off, each pair measured in the same run.
//
//   contract_bench [benchmark options]
//
// The hooks are called as the callbacks call them, by a background run's thread (not inside a
// call of the bench's), with a plot of three vectors described and its points counting up from 0:
// a sound library's run, which breaks no rule.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "binding/contract_checker.h"
#include "common/plot_records.h"

namespace {

namespace contract = binding::contract;

bench::PlotRecords records;
char line[] = "stdout v(2) = 6.321e-01 at time 1.000e+00, step 300000 of the run";

// Stands for the callback's own work, out of the compiler's sight.
__attribute__((noinline)) int Body(const void* record) {
  benchmark::DoNotOptimize(record);
  return 0;
}

// The checks on or off for one benchmark's run, as a background run that describes its plot.
class Checks {
 public:
  explicit Checks(bool on) : on_(on) {
    if (on_) {
      contract::Enable();
      contract::Program().BackgroundState(false, 0);
      contract::Program().InitData(&records.plot, 0);
    }
    records.step.pointIndex = 0;
  }
  ~Checks() {
    if (on_) contract::Program().BackgroundState(true, 0);
    contract::Disable();
  }
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;

 private:
  bool on_;
};

void BM_Data_NoHook(benchmark::State& state) {
  Checks checks(false);
  for (auto _ : state) benchmark::DoNotOptimize(Body(&records.step));
}
void DataHooked(benchmark::State& state, bool on) {
  Checks checks(on);
  for (auto _ : state) {
    contract::ObserveData(&records.step, 3, 0);
    benchmark::DoNotOptimize(Body(&records.step));
    ++records.step.pointIndex;
  }
}
void BM_Data_ChecksOff(benchmark::State& state) { DataHooked(state, false); }
void BM_Data_ChecksOn(benchmark::State& state) { DataHooked(state, true); }

void BM_Print_NoHook(benchmark::State& state) {
  Checks checks(false);
  for (auto _ : state) benchmark::DoNotOptimize(Body(line));
}
void PrintHooked(benchmark::State& state, bool on) {
  Checks checks(on);
  for (auto _ : state) {
    contract::ObservePrint(line, 0);
    benchmark::DoNotOptimize(Body(line));
  }
}
void BM_Print_ChecksOff(benchmark::State& state) { PrintHooked(state, false); }
void BM_Print_ChecksOn(benchmark::State& state) { PrintHooked(state, true); }

BENCHMARK(BM_Data_NoHook);
BENCHMARK(BM_Data_ChecksOff);
BENCHMARK(BM_Data_ChecksOn);
BENCHMARK(BM_Print_NoHook);
BENCHMARK(BM_Print_ChecksOff);
BENCHMARK(BM_Print_ChecksOn);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark of a sound run that broke a rule measured the wrong path.
  if (contract::Program().BreachCount() != 0) {
    std::fputs(contract::Program().Summary().c_str(), stderr);
    return 1;
  }
  return 0;
}
