// A window for binding tests: records what the binding asks of it, without any widget.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/window_port.h"

// Calls that may come from different threads meet at one mutex, which guards the lists, the
// counters and the accepting flag. Posted and direct texts go to separate lists, so a test can
// tell which route a line took.
class RecordingWindow : public binding::WindowPort {
 public:
  struct Posted {
    unsigned messageNumber;
    std::string text;
  };

  bool PostText(unsigned messageNumber, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!accepting) return false;
    posted.push_back({messageNumber, text});
    return true;
  }
  void AppendToStdout(const std::string& line) override { Direct(binding::UM_PRINT, line); }
  void AppendToStderr(const std::string& line) override { Direct(binding::UM_ERRPRINT, line); }
  // The window's thread is the one that constructed the object, so a test must create the window
  // on the thread that is to play that role.
  bool IsWindowThread() const override { return std::this_thread::get_id() == windowThread; }
  void SetBackgroundIndicator(std::uint32_t colour) override {
    std::lock_guard<std::mutex> lock(mutex);
    panelColours.push_back(colour);
  }
  void ShowStatusError() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++statusErrors;
  }
  void ScheduleReleaseCheck() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++releaseChecks;
  }
  std::string WantedVectorName() const override { return {}; }
  std::string_view DecimalSeparator() const override { return "."; }
  void ShowMonitoredPlot(const std::string&, const std::string&) override {}
  void ShowScaleVectorName(const std::string&) override {}
  void ShowMonitoredValues(const std::string&, const std::string&, const std::string&) override {}

  // Returns a copy made under the lock, so a test can walk it while other threads go on posting.
  std::vector<Posted> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return posted;
  }

  std::mutex mutex;
  std::thread::id windowThread = std::this_thread::get_id();
  bool accepting = true;
  std::vector<Posted> posted;  // posted texts
  std::vector<Posted> direct;  // direct appends on the window's thread
  std::vector<std::uint32_t> panelColours;
  int statusErrors = 0;
  int releaseChecks = 0;

 private:
  // Takes the mutex itself; since std::mutex is not recursive, a caller must not hold it already.
  void Direct(unsigned pane, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    direct.push_back({pane, line});
  }
};
