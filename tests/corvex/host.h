// A host for the simulator library: loads libcorvex.so through the bench's own loader, binds the
// eleven entry points, registers callbacks that record every call (with its thread), and lets a
// test hook into the data, source and sync callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvex_interface.h"
#include "platform/shared_library.h"

namespace corvex_test {

struct Event {
  enum Kind { Print, Status, Exit, Data, InitData, Background } kind;
  std::thread::id thread;
  std::string text;    // Print, Status: the text; InitData: the plot label
  int number = 0;      // Data: pointIndex; InitData: vectorCount
  bool flag = false;   // Background: notRunning; Exit: unloadNow
  bool flag2 = false;  // Exit: asNote
  int ident = 0;       // Exit: the id argument
};

// Blocks the thread that reaches a chosen point until the test releases it.
class Gate {
 public:
  void Arm(int point);
  void Reached(int point);  // called from the data callback
  void WaitReached();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int point_ = -1;
  bool reached_ = false, released_ = false;
};

class Host {
 public:
  Host();  // loads and initialises the library; the test fails if that does not work
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Releases the library now (the destructor does it otherwise).
  void Unload();
  bool Loaded() const { return library_ != nullptr; }

  int Command(const std::string& text);
  int Circ(const std::vector<std::string>& lines);
  VectorData* Vector(const std::string& name);
  std::vector<double> Values(const std::string& name);  // copy of realData; empty if unknown
  std::string CurPlot();
  std::vector<std::string> AllPlots();
  std::vector<std::string> AllVecs(const std::string& plot);
  bool Running() { return entry_.Corvex_running(); }
  void SetBkpt(double t) { entry_.Corvex_SetBkpt(t); }
  void InputPath(const std::string& dir);

  std::vector<Event> Events();
  std::vector<std::string> Lines(const std::string& prefix);  // print lines starting with it
  bool HasLine(const std::string& prefix, const std::string& part);
  void WaitBackgroundDone();  // until a Background(true) event arrives
  void ClearEvents();

  // Hooks (set before the run starts; called on the simulator's thread).
  std::function<void(StepValues*, int)> onData;
  std::function<void(PlotDescription*)> onInitData;
  std::function<void(bool)> onBackground;
  std::function<void(double, double*)> onSync;
  double externalVoltage(double t) const { return t > 0.005 ? 4.5 : 3.5; }
  std::vector<std::string> externalNames;  // names handed to the source callbacks
  bool recordPoints = true;  // a Data event for every point (a long run's take much memory)
  Gate gate;

  static Host* current;
  void Record(Event e);
  std::mutex mu;
  std::condition_variable cv;

 private:
  platform::LibraryHandle library_ = nullptr;
  CorvexEntryTable entry_;
  std::vector<Event> events_;
  int backgroundDone_ = 0;  // Background(true) events so far
};

// The bench's built-in circuit.
std::vector<std::string> BuiltInRc();

// A new empty directory under the system's temporary directory, its name starting with prefix;
// each call gets its own, so test runs side by side never share files.
std::filesystem::path FreshTempDir(const std::string& prefix);

// Until no release is left to unload the library (its last thread has left it); false when it is
// still loaded after limit.
bool UnloadsWithin(std::chrono::milliseconds limit);

}  // namespace corvex_test
