// The nine handlers the bench gives the simulator library.
//
// They are free functions with the shapes of the library interface. They reach the window only
// through WindowPort, which posts to the window's thread when they run on another one.
#pragma once

#include <cstdint>
#include <string>

#include "binding/corvex_interface.h"

namespace binding {

// Where one output line of the simulator goes, and the text shown for it.
struct ClassifiedLine {
  unsigned messageNumber;  // UM_PRINT, UM_ERRPRINT or UM_REFPRINT
  std::string text;
};
ClassifiedLine ClassifyOutputLine(const char* line);

int PrintCallback(char* line, int id, void* userData);
int StatusCallback(char* status, int id, void* userData);
int ExitCallback(int exitStatus, bool unloadNow, bool asNote, int id);
// The vector monitor's two handlers; their bodies are in vector_monitor.cpp.
int DataCallback(StepValues* step, int valueCount, int id, void* userData);
int InitDataCallback(PlotDescription* plot, int id, void* userData);
int BackgroundStateCallback(bool notRunning, int id, void* userData);
int VoltageSourceCallback(double* value, double time, char* source, int id);
int CurrentSourceCallback(double* value, double time, char* source, int id);
int SyncCallback(double time, double* step, double reserved, int id);

// Any thread: how many times the library has reported its background thread running, and not
// running, since the program started. A run that began and ended between two looks is seen.
struct BackgroundReportCounts {
  std::uint64_t running = 0, notRunning = 0;
};
BackgroundReportCounts BackgroundReports();

}  // namespace binding
