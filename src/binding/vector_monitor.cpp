#include "binding/vector_monitor.h"

#include <string>
#include <string_view>

#include "binding/callbacks.h"
#include "binding/contract_checker.h"
#include "binding/number_format.h"
#include "binding/window_port.h"
#include "platform/crash_report.h"

namespace binding {

// Only the two monitor callbacks use these, on whatever thread the simulator calls them; relaxed
// atomics make a plot described on one thread and sent on another well defined at no cost.
std::atomic<int> MonitoredIndex{-1};
std::atomic<int> ScaleIndex{-1};

namespace {

std::string_view TextOf(const char* text) { return text != nullptr ? text : std::string_view(); }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Same length, and equal character by character with a-z counted as A-Z.
bool SameNameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// The first vector description whose name matches, or -1.
int FindVector(const PlotDescription* plot, std::string_view wanted) {
  if (plot == nullptr || plot->vectorCount <= 0 || plot->vectors == nullptr) return -1;
  for (int i = 0; i < plot->vectorCount; ++i) {
    const VectorDescription* vector = plot->vectors[i];
    if (vector != nullptr && SameNameIgnoringAsciiCase(TextOf(vector->name), wanted)) return i;
  }
  return -1;
}

// Entry index of a point's value list; null when it lies outside the count or is absent.
const VectorValue* ValueAt(const StepValues& step, int valueCount, int index) {
  if (index < 0 || index >= valueCount || step.values == nullptr) return nullptr;
  return step.values[index];
}

// Kept out of DataCallback so that a point that is not displayed costs only the index tests.
[[gnu::noinline]] void FindScale(const StepValues& step, int valueCount) {
  for (int i = 0; i < valueCount; ++i) {
    const VectorValue* entry = ValueAt(step, valueCount, i);
    if (entry == nullptr || !MarkedAsScale(*entry)) continue;
    ScaleIndex.store(i, std::memory_order_relaxed);
    MainWindowInUse window;
    if (window) window->ShowScaleVectorName(std::string(TextOf(entry->name)));
    return;
  }
}

[[gnu::noinline]] void RefreshDisplay(const StepValues& step, int valueCount, int monitored) {
  // A point without the followed vector's entry has nothing to show: the display stays as it is.
  const VectorValue* followed = ValueAt(step, valueCount, monitored);
  if (followed == nullptr) return;
  MainWindowInUse window;
  if (!window) return;
  const std::string_view separator = window->DecimalSeparator();
  // Without a scale entry at this point Label10 is emptied rather than left showing a value of
  // another plot or point.
  const VectorValue* scale = ValueAt(step, valueCount, ScaleIndex.load(std::memory_order_relaxed));
  window->ShowMonitoredValues(std::string(TextOf(followed->name)),
                              FormatScientific(followed->value, separator),
                              scale != nullptr ? FormatScientific(scale->value, separator) : "");
}

}  // namespace

int InitDataCallback(PlotDescription* plot, int id, void* /*userData*/) {
  platform::crash::InCallback inCallback("InitDataCallback");
  contract::ObserveInitData(plot, id);
  std::string wanted;
  {
    MainWindowInUse window;
    if (window) wanted = window->WantedVectorName();
  }
  MonitoredIndex.store(-1, std::memory_order_relaxed);
  ScaleIndex.store(-1, std::memory_order_relaxed);
  const int found = FindVector(plot, wanted);
  const std::string label(TextOf(plot != nullptr ? plot->plotLabel : nullptr));
  if (found >= 0) {
    MonitoredIndex.store(found, std::memory_order_relaxed);
    AppendLine(true, "DNote: Vector " + wanted + " found in plot " + label);
  } else if (wanted.empty()) {
    AppendLine(false, "DWarning: No vector given for monitoring");
  } else {
    AppendLine(false, "DError: Vector " + wanted + " not found in plot " + label);
  }
  MainWindowInUse window;
  if (window) {
    window->ShowMonitoredPlot(
        label, found >= 0 ? std::string(TextOf(plot->vectors[found]->name)) : std::string());
  }
  return 0;
}

int DataCallback(StepValues* step, int valueCount, int id, void* /*userData*/) {
  platform::crash::InCallback inCallback("DataCallback");
  contract::ObserveData(step, valueCount, id);
  const int monitored = MonitoredIndex.load(std::memory_order_relaxed);
  if (monitored < 0 || step == nullptr) return 0;
  if (ScaleIndex.load(std::memory_order_relaxed) == -1) [[unlikely]] {
    FindScale(*step, valueCount);
  }
  if (step->pointIndex % kRefreshEveryPoints == 0) [[unlikely]] {
    RefreshDisplay(*step, valueCount, monitored);
  }
  return 0;
}

}  // namespace binding
