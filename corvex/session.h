// The library's whole state behind the entry points: callbacks, circuit, plots, runs, and the
// background thread. One mutex serialises circuit and plot state; host callbacks are always
// called with no lock held, so they may call back into the library.
//
// session.cpp holds the entry points' answers, commands.cpp the command interpreter and its
// table, run.cpp the run driver and the background thread, plots.h the plot store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "circuit.h"
#include "corvex_interface.h"
#include "plots.h"
#include "system.h"
#include "text.h"

namespace corvex {

struct ActiveRun;
class Output;

class Session {
 public:
  Session();
  ~Session();

  // The library is being unloaded: no callback is made from now on, and no thread is started or
  // waited for. True when nothing runs in the session any more, so that it may be deleted; false
  // when a thread is still at work in it (only when the process ends: a thread of the session
  // keeps the library loaded until it has left it, see sys::StartPinnedThread), which then keeps
  // the session. It waits for nothing and takes no lock that another thread may hold.
  bool Close();

  int Init(PrintCallback print, StatusCallback status, ExitCallback exit, DataCallback data,
           InitDataCallback initData, BackgroundStateCallback background, void* userData);
  int InitSync(VoltageSourceCallback voltage, CurrentSourceCallback current, SyncCallback sync,
               int* ident, void* userData);
  int Command(const char* line);
  int Circ(char** lines);
  VectorData* VectorInfo(const char* name);
  char* CurrentPlot();
  char** AllPlots();
  char** AllVectors(const char* plot);
  bool Running() const { return running_.load(); }
  int SetBreakpoint(double time);
  int SetInputPath(const char* directory);

  // Runs body, an entry point's or the background thread's: what it throws (out of memory, most
  // likely) stops here and is reported once through the print callback, and failure is returned
  // instead. The host's process outlives any failure of the library's own.
  template <class R, class F>
  R Shield(R failure, F&& body) {
    try {
      return body();
    } catch (const sys::ForcedUnwind&) {  // a thread being cancelled must go on unwinding
      throw;
    } catch (const std::bad_alloc&) {
      ReportFailure("out of memory");
    } catch (const std::exception& e) {
      ReportFailure(e.what());
    } catch (...) {
      ReportFailure("an unknown exception");
    }
    return failure;
  }

 private:
  friend class Output;
  friend class RunDriver;

  // The command interpreter: one table entry per command, which also serves help.
  struct CommandEntry {
    const char* name;
    const char* arguments;  // as help shows them
    const char* what;
    int (*run)(Session& session, const std::string& rest, Output& out, int depth);
  };
  static const CommandEntry kCommands[];
  int Dispatch(const std::string& line, Output& out, int depth);
  int LoadDeck(const std::vector<SourceLine>& lines, const std::string& origin, Output& out,
               int depth);
  int SourceFile(const std::string& name, Output& out, int depth);
  int SetVariable(const std::string& rest, Output& out);
  int PrintVectors(const std::string& rest, Output& out);
  int Display(Output& out);
  int SetPlot(const std::string& rest, Output& out);
  int Listing(Output& out);
  int RemoveCircuit(Output& out);
  int Destroy(const std::string& rest, Output& out);
  int Quit(Output& out);
  int Help(Output& out);

  // Runs: foreground on the calling thread, or on the background thread.
  std::shared_ptr<ActiveRun> NewRun(const TranSpec* tran, Output& out);  // mu_ held
  // The variable plain is set (to anything but 0): runs take the reference paths (RunOptions).
  bool PlainPaths() const;  // mu_ held
  int RunForeground(const std::string& tranArgs, bool withArgs, Output& out);
  int StartBackground(bool resume, Output& out);
  int HaltBackground(Output& out);
  // Marks the run that is on to halt; true when it is the background run.
  bool HaltActive(bool foregroundToo);
  // Halts whatever run is on and waits for the background thread to leave its run (not from
  // that thread itself).
  void HaltRuns();
  // Until the background thread, if any, has made its last callback. threadMutex_ held.
  void AwaitBackgroundEnd();
  void BackgroundMain(std::shared_ptr<ActiveRun> run, bool resume);
  int Execute(const std::shared_ptr<ActiveRun>& run, bool fresh, Output& out);
  bool OnBackgroundThread() const { return bgThreadId_.load() == std::this_thread::get_id(); }

  // Callback access: null once the library is being unloaded.
  template <class F>
  F Callback(const std::atomic<F>& f) const {
    return closing_.load() ? nullptr : f.load();
  }
  void Status(const std::string& text);
  void Print(const std::string& line);
  void PrintText(char* line);  // hands the host this very text, which takes no memory
  void ReportFailure(const char* what);

  char* Intern(const std::string& text);  // mu_ held

  std::atomic<PrintCallback> print_{nullptr};
  std::atomic<StatusCallback> status_{nullptr};
  std::atomic<ExitCallback> exit_{nullptr};
  std::atomic<DataCallback> data_{nullptr};
  std::atomic<InitDataCallback> initData_{nullptr};
  std::atomic<BackgroundStateCallback> background_{nullptr};
  std::atomic<VoltageSourceCallback> voltage_{nullptr};
  std::atomic<CurrentSourceCallback> current_{nullptr};
  std::atomic<SyncCallback> sync_{nullptr};
  std::atomic<void*> userData_{nullptr};
  std::atomic<int> ident_{0};

  std::atomic<bool> running_{false};  // the background thread runs
  std::atomic<bool> closing_{false};

  // Start and halt of the background thread. Taken before mu_, never by that thread.
  std::mutex threadMutex_;
  std::atomic<std::thread::id> bgThreadId_{};
  // The background thread has not made its last callback yet; told through threadEnded_.
  std::mutex endMutex_;
  std::condition_variable threadEnded_;
  bool threadOn_ = false;
  // Background threads that may still touch the session: each counts itself out as the last
  // thing it does here (the next run's may have begun meanwhile).
  std::atomic<int> threadsInSession_{0};

  mutable std::mutex mu_;  // everything below
  std::shared_ptr<const Circuit> circuit_;
  PlotStore plots_;
  std::shared_ptr<ActiveRun> active_;  // the run that is on, foreground or background
  std::shared_ptr<ActiveRun> halted_;  // a halted background run that bg_resume continues
  std::map<std::string, std::string> variables_;
  std::vector<std::string> sourcePath_;
  std::string inputDir_;
  std::set<double> breakpoints_;
  std::atomic<unsigned> breakpointsAdded_{0};  // counts insertions, for runs that keep an answer
  // What entry points return stays valid until the next call of the same one; names are kept
  // for the library's lifetime, lists and records in a few rotating slots. A record points into
  // its plot's storage, which its slot keeps (a plot that grew has moved on to a new block) until
  // the slot is used again, or until the next call once the plot was destroyed.
  std::set<std::string> interned_;
  static constexpr int kSlots = 4;
  struct InfoSlot {
    VectorData record{};
    std::shared_ptr<const ColumnBlock> block;
    std::weak_ptr<const Plot> plot;
  };
  InfoSlot infoSlots_[kSlots];
  std::vector<char*> plotLists_[kSlots], vectorLists_[kSlots];
  int infoNext_ = 0, plotListNext_ = 0, vectorListNext_ = 0;
};

// Lines for the host, collected while locks may be held and handed over by Flush.
class Output {
 public:
  explicit Output(Session& session) : session_(session) {}
  ~Output() { Flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  void Out(const std::string& text) { Add("stdout " + text); }
  void Err(const std::string& text) { Add("stderr " + text); }
  int Fail(const std::string& text) {
    Err("Error: " + text);
    return 1;
  }
  // Call with no lock held. It needs no memory, so that the lines collected so far reach the
  // host also while a failure to get memory unwinds.
  void Flush() {
    std::vector<std::string> lines;
    lines.swap(lines_);
    for (std::string& line : lines) session_.PrintText(line.data());
  }

 private:
  void Add(std::string line) {
    ToHostText(line);
    lines_.push_back(std::move(line));
  }
  Session& session_;
  std::vector<std::string> lines_;
};

}  // namespace corvex
