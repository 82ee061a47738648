// The run driver's state: one run with the records its callbacks hand to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvex_interface.h"
#include "plots.h"
#include "transient.h"

namespace corvex {

// A wide row's store (StoreWide in host_calls.h): two values at a time, the row aligned to their
// width, past the cache.
size_t StoreWideSse2(double time, const double* x, size_t nodes, std::span<const int> currents,
                     VectorValue* values, double* row);

// A run with what its callbacks hand to the host.
struct ActiveRun {
  std::unique_ptr<TransientRun> run;
  std::shared_ptr<Plot> plot;
  std::atomic<bool> halt{false};
  bool background = false;
  int pointIndex = 0;
  // Records for InitDataCallback and DataCallback, filled once and updated per point.
  std::vector<char> nameText;  // the vectors' names, each ended by a NUL: the records' copies
  std::string title, type, date, label;
  std::vector<VectorDescription> descriptions;
  std::vector<VectorDescription*> descriptionPointers;
  PlotDescription plotDescription{};
  std::vector<VectorValue> values;
  std::vector<VectorValue*> valuePointers;
  StepValues step{};
  std::vector<std::string> sourceNames;  // writable copies for the source callbacks
  std::vector<double> lastExternal;
  std::chrono::steady_clock::time_point lastStatus{}, lastClock{};
  int clockStride = 1, pointsToClock = 0;  // the clock is read every clockStride points
};

}  // namespace corvex
