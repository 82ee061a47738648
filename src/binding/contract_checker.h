// Checks the library's side of the contract while the bench runs, and says where it breaks it.
//
// Each callback and each call into the library becomes one observation: what the library handed
// over, read once and defensively. The log writes observations; the rules judge them and report
// the first breach of every rule once (a "DWarning: contract ..." line), counting the later ones.
// The log is written through, a record at a time, so that a crash of the library loses none that
// was made before it.
//
//   binding::contract::Enable();                        // --check
//   binding::contract::ObservePrint(line, id);          // at the top of PrintCallback
//   binding::contract::Program().Tallies();             // what was broken, for a summary
//
// Off by default: then every hook costs one atomic load. When on, it is called from any
// thread the library uses. A point or a line of a sound library takes no lock and allocates
// nothing: the plot's description is published to the threads that send its points, which take a
// lock only to pick up a new one; only logging, and a breach, cost more. A point's quick path is
// inlined into DataCallback: one key, moved on by anything that could make a callback's caller
// break a rule, tells a thread that what it found of its caller and plot still holds. The library's
// records are read defensively: a null pointer or a negative count is a breach, never a crash.
// Records past a breach of the release rules are counted and not read at all.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "binding/corvex_interface.h"
#include "binding/entry_points.h"
#include "platform/crash_report.h"
#include "platform/local_symbol.h"

namespace binding::contract {

enum class Rule {
  PlotDescribed,     // a plot is described before its first point
  ValueCount,        // a point has as many values as its plot has vectors
  ValueNames,        // a point's values are named as the plot's vectors, in order
  OneScale,          // at most one value of a point is the scale, the same on every point of a plot
  PointIndex,        // points count from 0 in a plot and grow by one
  BackgroundOrder,   // the background state alternates, "running" first
  BackgroundThread,  // a background run calls back from one thread of the library's
  StreamPrefix,      // an output line begins with "stdout " or "stderr "
  ValidText,         // output and status texts, names: present, UTF-8, no control characters
  TextLength,        // ... and of a sane length
  CallbackId,        // the id of every callback is the one handed to Corvex_Init_Sync
  AfterUnloadNow,    // no callback after the library asked to be unloaded at once
  AfterRelease,      // no callback after the bench released the library
  StringList,        // plot and vector lists end in a null entry within a sane bound
  VectorLength,      // cxGet_Vec_Info's length is not negative
  PlotRecord,        // a plot description is readable: vectors present, count not negative
  StepRecord,        // a point is readable: values present, count not negative
};
inline constexpr int kRuleCount = static_cast<int>(Rule::StepRecord) + 1;

// The rule's short name, as reports and logs show it ("point-index").
const char* RuleName(Rule rule);

// Bounds of what a sane library hands over.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
inline constexpr int kMaxListEntries = 64 * 1024;

// A call's argument as the bench passes it: a string, a line array, the ident of
// Corvex_Init_Sync, or a time.
using CallArgument = std::variant<std::monostate, const char*, char**, const int*, double>;
// What a call returned: an int (Corvex_running's bool as 0 or 1), a string, a string list or a
// vector record. The result of Corvex_SetBkpt and cxCM_Input_Path is not read.
using CallResult = std::variant<std::monostate, int, const char*, char**, const VectorData*>;

class ContractChecker {
 public:
  // Receives the line of each rule's first breach.
  using Reporter = std::function<void(const std::string& line)>;
  explicit ContractChecker(Reporter report);
  ~ContractChecker();
  ContractChecker(const ContractChecker&) = delete;
  ContractChecker& operator=(const ContractChecker&) = delete;

  // Writes every later observation and breach as JSON lines to path, each line flushed as it is
  // made. False, with the reason, when the file cannot be opened.
  bool OpenLog(const std::string& path, std::string* error);
  // Ends the log. False, with the reason, when the log could not be written whole.
  bool CloseLog(std::string* error = nullptr);
  // Why the log stopped being written (empty while it is sound): the first write, flush or close
  // that failed. The reporter is told once too.
  std::string LogFailure() const;

  // ---- Callbacks (any thread), with the arguments the library passed -------------------------
  void Print(const char* line, int id);
  void Status(const char* text, int id);
  void Exit(int exitStatus, bool unloadNow, bool asNote, int id);
  inline void Data(const StepValues* step, int valueCount, int id);
  void InitData(const PlotDescription* plot, int id);
  void BackgroundState(bool notRunning, int id);
  // VoltageSourceCallback or CurrentSourceCallback.
  void Source(const char* callback, double time, const char* source, int id);
  void Sync(double time, const double* step, int id);

  // ---- Calls into the library (any thread) ---------------------------------------------------
  // From CallBegins to CallEnds the calling thread is inside the library: its callbacks there
  // are the call's, not the background run's.
  void CallBegins(EntryPoint entry, const CallArgument& argument);
  void CallEnds(EntryPoint entry, const CallResult& result);
  // The bench has begun to release the library (no other is loaded): any callback from now on
  // until the next Corvex_Init breaks a rule.
  void Released();

  // ---- What was broken -----------------------------------------------------------------------
  struct Tally {
    Rule rule;
    int count;
    std::string first;  // where and how it was first broken
  };
  // The rules broken so far, in the order of Rule.
  std::vector<Tally> Tallies() const;
  int BreachCount() const;
  // Several lines: how many rules were broken and, for each, its count and first breach.
  std::string Summary() const;

  // The plot described last, and how far its points were numbered (the count of its points,
  // for a library that numbers them as it must); nothing before a readable description.
  struct Delivered {
    std::string plotLabel;
    long long points;
  };
  std::optional<Delivered> DeliveredPoints();

  // Test hook: forgets every breach and starts as before the first attach.
  void ResetForTest();

  // A plot as its description gave it, and a text as the library handed it over (defined with
  // the checks).
  struct Plot;
  struct TextSeen;

 private:
  // What one callback or call showed (defined with the checks).
  struct CallSeen;
  struct ReturnSeen;
  struct PrintSeen;
  struct StatusSeen;
  struct ExitSeen;
  struct PlotSeen;
  struct PointSeen;
  struct BackgroundSeen;
  struct SourceSeen;
  struct SyncSeen;
  struct UnreadSeen;
  struct ReleaseSeen;
  struct BreachSeen;
  // Logs an observation (when a log is kept), then judges it: a breach it causes is logged after
  // it.
  template <typename Seen>
  void Observe(const Seen& seen);
  template <typename Seen>
  void Write(const Seen& seen);
  void Judge(const CallSeen& seen);
  void Judge(const ReturnSeen& seen);
  void Judge(const PrintSeen& seen);
  void Judge(const StatusSeen& seen);
  void Judge(const ExitSeen& seen);
  void Judge(const PlotSeen& seen);
  void Judge(const PointSeen& seen);
  void Judge(const BackgroundSeen& seen);
  void Judge(const SourceSeen& seen);
  void Judge(const SyncSeen& seen);
  void Judge(const UnreadSeen& seen);
  void Judge(const ReleaseSeen& seen);

  void Report(Rule rule, const char* site, const std::string& detail);
  // What every callback goes through first: false, after a breach of a release rule, when its
  // arguments are not to be read.
  bool Readable(const char* site, int id);
  // Whether a callback with this id from the calling thread can break no rule of its caller's,
  // and nothing is to be logged or refused: the quick path of the frequent callbacks, which goes
  // the long way when it is false.
  inline bool QuietCaller(int id) const;
  // The id and the thread of a callback.
  void CheckCaller(const char* site, int id);
  // Notes for the calling thread's quick path what holds of its callbacks with this id until the
  // key moves on: the caller is quiet, and its points belong to the current plot.
  void NoteQuietCaller(int id);
  // Moves the key on, after a change of what NoteQuietCaller found.
  void Changed();
  // The whole check of a point or line that breaks no rule from a quiet caller; false sends it
  // the long way, which finds and reports what is wrong. Changes nothing but the count of the
  // plot's points.
  inline bool SoundPoint(const StepValues& step, int valueCount) const;
  bool SoundLine(const char* line) const;
  [[gnu::noinline]] void CheckData(const StepValues* step, int valueCount, int id);
  [[gnu::noinline]] void CheckPrint(const char* line, int id);
  void CheckText(const char* site, const char* what, const TextSeen& text);
  // The plot the calling thread's points belong to (null before any description), kept alive by
  // the thread or, while the thread ends, by keep.
  Plot* CurrentPlot(std::shared_ptr<Plot>& keep);
  void Publish(std::shared_ptr<Plot> plot);
  // A readable point against its plot's description.
  void CheckPointAgainstPlot(const PointSeen& seen);
  void StartAttachment();
  void LogLine(std::string& line);
  bool Logging() const { return (longWay_.load(std::memory_order_relaxed) & kLogging) != 0; }

  Reporter report_;
  std::array<std::atomic<int>, kRuleCount> counts_{};
  mutable std::mutex firstMutex_;
  std::array<std::string, kRuleCount> first_;

  // The attachment: ids, and the two ends of the library's life.
  std::atomic<int> expectedId_{0};
  std::atomic<int> syncId_{0};
  std::atomic<bool> insideInitSync_{false};

  // What sends every callback the long way, as bits: the bench released the library, the library
  // asked to be unloaded at once, a log is being written.
  enum LongWay : unsigned { kReleased = 1, kUnloadNowAsked = 2, kLogging = 4 };
  std::atomic<unsigned> longWay_{0};

  // The background run, on between BackgroundStateCallback(false) and (true): its number, unique
  // among all checkers (0: none on), and the thread of the library's that calls back during it
  // (none yet: a default id).
  std::atomic<unsigned long long> backgroundRun_{0};
  std::atomic<std::thread::id> backgroundThread_{};

  // The current plot, as its description gave it (null: none yet), and the number it was
  // published under, unique among all checkers: a thread that sent a point of it keeps its own
  // reference, and takes plotMutex_ only when plotGeneration_ has moved on.
  std::mutex plotMutex_;
  std::shared_ptr<Plot> plot_;
  std::atomic<unsigned long long> plotGeneration_;

  // The key of NoteQuietCaller's findings: a number unique among all checkers, moved on by every
  // change of the attachment, the flags, the background run and the plot.
  std::atomic<unsigned long long> quietKey_;

  mutable std::mutex logMutex_;
  std::FILE* log_ = nullptr;
  std::string logPath_;
  std::string logFailure_;
};

// ---- The quick path of a point ---------------------------------------------------------------

// What the calling thread's callbacks were found to be under a checker's key (0: nothing). The
// names and the point due next are the plot's, kept alive by the thread while the key holds.
struct QuickView {
  unsigned long long key = 0;
  int id = 0;
  int vectorCount = -1;  // -1 with no readable plot: no point then goes the quick way
  const std::atomic<const char*>* matchedNames = nullptr;
  // Where the plot's points mark their scale (-1: none, kScaleNotSeen before its first point).
  const std::atomic<int>* scaleAt = nullptr;
  std::atomic<long long>* nextPoint = nullptr;
};
inline constexpr int kScaleNotSeen = -2;
// Local-exec: read at a fixed offset from the thread pointer, with no look-up of where the
// thread's copy is (the binding is linked into programs only, never into a shared library).
[[gnu::tls_model("local-exec")]] inline constinit thread_local QuickView quickView;

inline bool ContractChecker::QuietCaller(int id) const {
  const QuickView& quick = quickView;
  return quick.key == quietKey_.load(std::memory_order_relaxed) && id == quick.id;
}

inline bool ContractChecker::SoundPoint(const StepValues& step, int valueCount) const {
  // Copied first: the atomic loads below would have them read again for every value.
  const QuickView quick = quickView;
  if (valueCount != quick.vectorCount) return false;
  VectorValue* const* values = step.values;
  if (values == nullptr) return false;
  // Every test its own branch, which the processor fuses with it and nearly never takes; the
  // first four values, as many as most plots have, without a loop to go round.
  const std::atomic<const char*>* matched = quick.matchedNames;
  int scales = 0;
  int scaleAt = -1;
  auto sound = [&](int i) {
    const VectorValue* value = values[i];
    if (value == nullptr || value->name != matched[i].load(std::memory_order_relaxed)) return false;
    if (MarkedAsScale(*value)) ++scales, scaleAt = i;
    return true;
  };
  if (valueCount > 0 && !sound(0)) return false;
  if (valueCount > 1 && !sound(1)) return false;
  if (valueCount > 2 && !sound(2)) return false;
  if (valueCount > 3 && !sound(3)) return false;
  for (int i = 4; i < valueCount; ++i) {
    if (!sound(i)) return false;
  }
  const long long index = step.pointIndex;
  if (scales > 1 || scaleAt != quick.scaleAt->load(std::memory_order_relaxed) ||
      index != quick.nextPoint->load(std::memory_order_relaxed)) {
    return false;
  }
  quick.nextPoint->store(index + 1, std::memory_order_relaxed);
  return true;
}

inline void ContractChecker::Data(const StepValues* step, int valueCount, int id) {
  if (step != nullptr && QuietCaller(id) && SoundPoint(*step, valueCount)) [[likely]]
    return;
  CheckData(step, valueCount, id);
}

// ---- The program's checker -------------------------------------------------------------------

// The program's checker: reports its first breaches in the standard-error pane. Made once, by the
// first call; never destroyed, as the library's threads may still call back while the program
// ends.
ContractChecker& Program();

// The program's checker while the checks are on, null while they are off: one load tells a hook
// both whether to check and where. Acquire, so that a checker made on another thread is seen
// whole; on x86-64 that is the same single plain load as a relaxed one.
// Hidden: reached at a fixed distance from the code, not through the table of addresses.
CX_LOCAL_SYMBOL extern std::atomic<ContractChecker*> checking;
inline ContractChecker* Checking() { return checking.load(std::memory_order_acquire); }
// Turns the checks on, once, before anything is attached; Disable turns them off (the benchmarks
// and tests compare the two).
void Enable();
void Disable();

// The hooks at the top of each callback.
inline void ObservePrint(const char* line, int id) {
  if (ContractChecker* checker = Checking()) checker->Print(line, id);
}
inline void ObserveStatus(const char* text, int id) {
  if (ContractChecker* checker = Checking()) checker->Status(text, id);
}
inline void ObserveExit(int exitStatus, bool unloadNow, bool asNote, int id) {
  if (ContractChecker* checker = Checking()) checker->Exit(exitStatus, unloadNow, asNote, id);
}
inline void ObserveData(const StepValues* step, int valueCount, int id) {
  if (ContractChecker* checker = Checking()) checker->Data(step, valueCount, id);
}
inline void ObserveInitData(const PlotDescription* plot, int id) {
  if (ContractChecker* checker = Checking()) checker->InitData(plot, id);
}
inline void ObserveBackgroundState(bool notRunning, int id) {
  if (ContractChecker* checker = Checking()) checker->BackgroundState(notRunning, id);
}
inline void ObserveSource(const char* callback, double time, const char* source, int id) {
  if (ContractChecker* checker = Checking()) checker->Source(callback, time, source, id);
}
inline void ObserveSync(double time, const double* step, int id) {
  if (ContractChecker* checker = Checking()) checker->Sync(time, step, id);
}
inline void ObserveRelease() {
  if (ContractChecker* checker = Checking()) checker->Released();
}

// Told of every call into the library as it begins and as it returns, whether the checks are on
// or not: a script judges its steps by what their calls returned. Called on the calling thread;
// the argument is still the caller's.
class CallListener {
 public:
  virtual void Began(EntryPoint /*entry*/) {}
  virtual void Returned(EntryPoint entry, const CallArgument& argument,
                        const CallResult& result) = 0;

 protected:
  ~CallListener() = default;
};
extern std::atomic<CallListener*> callListener;
// Null: nobody listens.
void SetCallListener(CallListener* listener);

// One call into the library, observed from its start to its end:
//
//   contract::ObservedCall observed(EntryPoint::Corvex_Command, command.data());
//   const int result = entry(command.data());
//   observed.Returned(result);
class ObservedCall {
 public:
  explicit ObservedCall(EntryPoint entry, CallArgument argument = {})
      : inCall_(InfoOf(entry).exportName),
        entry_(entry),
        argument_(argument),
        checker_(Checking()),
        listener_(callListener.load(std::memory_order_acquire)) {
    if (checker_ != nullptr) checker_->CallBegins(entry_, argument_);
    if (listener_ != nullptr) listener_->Began(entry_);
  }
  ~ObservedCall() {
    if (checker_ != nullptr) checker_->CallEnds(entry_, result_);
    if (listener_ != nullptr) listener_->Returned(entry_, argument_, result_);
  }
  ObservedCall(const ObservedCall&) = delete;
  ObservedCall& operator=(const ObservedCall&) = delete;
  void Returned(CallResult result) { result_ = result; }

 private:
  // A crash report names the call, from before the checker sees it to after.
  platform::crash::InCall inCall_;
  EntryPoint entry_;
  CallArgument argument_;
  ContractChecker* checker_;  // null: the checks were off when the call began
  CallListener* listener_;
  CallResult result_;
};

}  // namespace binding::contract
