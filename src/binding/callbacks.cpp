#include "binding/callbacks.h"

#include <atomic>
#include <cstring>

#include "binding/attachment.h"
#include "binding/contract_checker.h"
#include "binding/window_port.h"
#include "platform/crash_report.h"
#include "platform/worker_thread.h"

namespace binding {

ClassifiedLine ClassifyOutputLine(const char* line) {
  // The stream's name and one blank come first; the text is everything after that blank. A line
  // without any blank carries no stream name, and is shown whole rather than dropped.
  const char* blank = std::strchr(line, ' ');
  std::string text = blank != nullptr ? std::string(blank + 1) : std::string(line);
  if (std::strncmp(line, "stdout", 6) == 0) return {UM_PRINT, std::move(text)};
  if (text.find("Reference value") != std::string::npos) return {UM_REFPRINT, std::move(text)};
  return {UM_ERRPRINT, std::move(text)};
}

int PrintCallback(char* line, int id, void* /*userData*/) {
  platform::crash::InCallback inCallback("PrintCallback");
  contract::ObservePrint(line, id);
  if (line == nullptr) return 0;
  ClassifiedLine classified = ClassifyOutputLine(line);
  // Every line goes to the main window. The user data names that same window; a pointer handed
  // back by the library is never dereferenced as a window.
  MainWindowInUse window;
  if (window) window->PostText(classified.messageNumber, classified.text);
  return 0;
}

int StatusCallback(char* status, int id, void* /*userData*/) {
  platform::crash::InCallback inCallback("StatusCallback");
  contract::ObserveStatus(status, id);
  MainWindowInUse window;
  if (window && status != nullptr) {
    if (!window->PostText(UM_STATPRINT, status)) window->ShowStatusError();
  }
  platform::YieldTimeSlice();
  return 0;
}

int ExitCallback(int exitStatus, bool unloadNow, bool asNote, int id) {
  platform::crash::InCallback inCallback("ExitCallback");
  contract::ObserveExit(exitStatus, unloadNow, asNote, id);
  UnloadRequested.store(true);
  DetachAsNote.store(asNote);
  if (unloadNow) DetachLibrary(DetachAsNote.load());
  return 0;
}

namespace {
std::atomic<std::uint64_t> runningReports{0}, notRunningReports{0};
}  // namespace

BackgroundReportCounts BackgroundReports() {
  // The ends first: a run counted as ended is then never missing from the starts.
  const std::uint64_t ended = notRunningReports.load();
  return {runningReports.load(), ended};
}

int BackgroundStateCallback(bool notRunning, int id, void* /*userData*/) {
  platform::crash::InCallback inCallback("BackgroundStateCallback");
  contract::ObserveBackgroundState(notRunning, id);
  (notRunning ? notRunningReports : runningReports).fetch_add(1);
  Simulator().NoteBackgroundThread();
  MainWindowInUse window;
  if (window) window->SetBackgroundIndicator(notRunning ? kColourGreen : kColourRed);
  return 0;
}

int VoltageSourceCallback(double* value, double time, char* source, int id) {
  platform::crash::InCallback inCallback("VoltageSourceCallback");
  contract::ObserveSource("VoltageSourceCallback", time, source, id);
  if (value != nullptr) *value = time > 0.005 ? 4.5 : 3.5;
  return 0;
}

int CurrentSourceCallback(double* value, double time, char* source, int id) {
  platform::crash::InCallback inCallback("CurrentSourceCallback");
  contract::ObserveSource("CurrentSourceCallback", time, source, id);
  if (value != nullptr) *value = time > 0.002 ? 0.0017 : 0.0028;
  return 0;
}

int SyncCallback(double time, double* step, double /*reserved*/, int id) {
  platform::crash::InCallback inCallback("SyncCallback");
  contract::ObserveSync(time, step, id);
  // Shorten the step so that a point falls exactly on 0.002 s. A value that is not a number
  // makes both comparisons false and leaves the step alone.
  if (step != nullptr && time < 0.002 && time + *step > 0.002) *step = 0.002 - time;
  return 0;
}

}  // namespace binding
