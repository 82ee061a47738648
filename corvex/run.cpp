#include <immintrin.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include "host_calls.h"
#include "netlist.h"
#include "run.h"
#include "session.h"
#include "system.h"
#include "text.h"

namespace corvex {

namespace {

constexpr auto kStatusInterval = std::chrono::milliseconds(50);  // at most 20 texts a second
constexpr auto kClockInterval = std::chrono::milliseconds(1);    // how often a run reads the clock
constexpr int kMaxClockStride = 1 << 16;
}  // namespace

#if defined(__SSE2__)
namespace {

// The time, then nodes one at a time until the row is aligned to align bytes; returns the nodes
// stored.
// One value past the cache.
inline void StreamOne(double* at, double v) {
  long long bits;
  std::memcpy(&bits, &v, sizeof bits);
  _mm_stream_si64(reinterpret_cast<long long*>(at), bits);
}

inline size_t StoreLead(double time, const double* x, size_t nodes, uintptr_t align,
                        VectorValue*& value, double*& at) {
  value++->value = time;
  StreamOne(at++, time);
  size_t i = 0;
  for (; i < nodes && reinterpret_cast<uintptr_t>(at) % align != 0; ++i) {
    value++->value = x[i];
    StreamOne(at++, x[i]);
  }
  return i;
}

// The nodes from i on, one at a time, then the currents; returns the values stored in all.
inline size_t StoreRest(const double* x, size_t i, size_t nodes, std::span<const int> currents,
                        const VectorValue* values, VectorValue* value, double* at) {
  for (; i < nodes; ++i) {
    value++->value = x[i];
    StreamOne(at++, x[i]);
  }
  for (int column : currents) {
    value++->value = x[column];
    StreamOne(at++, x[column]);
  }
  _mm_sfence();  // the row is whole before it is handed on
  return static_cast<size_t>(value - values);
}

}  // namespace

size_t StoreWideSse2(double time, const double* x, size_t nodes, std::span<const int> currents,
                     VectorValue* values, double* row) {
  VectorValue* value = values;
  double* at = row;
  size_t i = StoreLead(time, x, nodes, 16, value, at);
  for (; i + 2 <= nodes; i += 2, at += 2, value += 2) {
    const __m128d pair = _mm_loadu_pd(x + i);
    _mm_storel_pd(&value[0].value, pair);
    _mm_storeh_pd(&value[1].value, pair);
    _mm_stream_pd(at, pair);
  }
  return StoreRest(x, i, nodes, currents, values, value, at);
}

size_t StoreWide(double time, const double* x, size_t nodes, std::span<const int> currents,
                 VectorValue* values, double* row) {
  return StoreWideSse2(time, x, nodes, currents, values, row);
}
#endif

// What the run asks of the session, and every point it hands over: stored, then sent to the
// host, with the progress at most 20 times a second.
class RunDriver final : public RunHooks {
 public:
  RunDriver(Session& session, ActiveRun& run)
      : s_(session),
        r_(run),
        host_(HostState{
            &session.closing_, &session.sync_, &session.voltage_, &session.current_, &session.data_,
            &session.ident_, &session.userData_, &session.mu_, &run.plot->rows, run.values.data(),
            &run.step, &run.pointIndex, &run.pointsToClock, run.run->Circ().sources.data(),
            run.sourceNames.data(), run.lastExternal.data(),
            [](void* owner, double time) { static_cast<RunDriver*>(owner)->Progress(time); },
            this}) {}

  double External(const Source& source, double t) override { return host_.External(source, t); }
  void Sync(double t, double& h, double previousStep) override { host_.Sync(t, h, previousStep); }
  void Accept(const AcceptedPoint& point) override { host_.Accept(point); }
  void Pass(double t) override { host_.Pass(t); }
  const HostCalls* Direct() const override { return &host_; }

  const std::atomic<unsigned>* BreakpointsSet() const override { return &s_.breakpointsAdded_; }

  // Asked again at the waveforms' corners too: the answer is kept while t stays before it and no
  // breakpoint was added (breakpoints are never removed), so those take no lock for it.
  double BreakpointAfter(double t) override {
    unsigned added = s_.breakpointsAdded_.load(std::memory_order_acquire);
    if (added == knownAdded_ && t >= knownFrom_ && t < knownNext_) return knownNext_;
    std::lock_guard lock(s_.mu_);
    auto it = s_.breakpoints_.upper_bound(t);
    knownAdded_ = added;
    knownFrom_ = t;
    knownNext_ = it == s_.breakpoints_.end() ? std::numeric_limits<double>::infinity() : *it;
    return knownNext_;
  }

 private:
  // The clock read again, and the progress shown if it is time.
  [[gnu::noinline]] void Progress(double time) {
    auto now = std::chrono::steady_clock::now();
    auto since = now - r_.lastClock;
    r_.lastClock = now;
    if (since < kClockInterval)
      r_.clockStride = std::min(r_.clockStride * 2, kMaxClockStride);
    else if (since > 4 * kClockInterval && r_.clockStride > 1)
      r_.clockStride /= 2;
    r_.pointsToClock = r_.clockStride;
    if (now - r_.lastStatus >= kStatusInterval) {
      r_.lastStatus = now;
      double percent = 100.0 * time / r_.run->Tran().tstop;
      char buffer[32];
      auto end =
          std::to_chars(buffer, buffer + sizeof buffer, percent, std::chars_format::fixed, 1);
      s_.Status(r_.plot->name + " " + std::string(buffer, end.ptr) + "%");
      s_.Print("stderr Reference value : " + FormatE(time));
    }
  }

  Session& s_;
  ActiveRun& r_;
  const HostCalls host_;
  unsigned knownAdded_ = 0;
  double knownFrom_ = std::numeric_limits<double>::infinity(), knownNext_ = 0.0;
};

std::shared_ptr<ActiveRun> Session::NewRun(const TranSpec* tran, Output& out) {
  if (active_) {
    out.Fail("a run is on; wait for it or halt it with bg_halt");
    return nullptr;
  }
  if (!circuit_) {
    out.Fail("no circuit is loaded");
    return nullptr;
  }
  if (!tran && !circuit_->tran) {
    out.Fail("the circuit has no .tran line: nothing to run");
    return nullptr;
  }
  if (circuit_->Empty()) {
    out.Fail("the circuit has no elements");
    return nullptr;
  }
  auto r = std::make_shared<ActiveRun>();
  const RunOptions options{PlainPaths()};
  r->run = std::make_unique<TransientRun>(circuit_, tran ? *tran : *circuit_->tran, RunLimits{},
                                          options);
  if (tran) {
    std::string what =
        CheckTran(*tran, static_cast<int>(r->run->VectorNames().size()), circuit_->sources);
    if (!what.empty()) {
      out.Fail("tran: " + what);
      return nullptr;
    }
  }
  std::shared_ptr<Plot> plot = plots_.Add("tran");
  PendingPlot pending(plots_, plot);
  plot->title = circuit_->title;
  plot->type = "Transient Analysis";
  const std::tm local = sys::LocalTime(std::time(nullptr));
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  plot->date = date;
  plot->vectors = r->run->VectorNames();
  plot->scale = 0;
  plot->rows.SetWidth(plot->vectors.size(), options.plain);
  plot->rows.Reserve(r->run->ExpectedPoints());
  r->plot = plot;

  r->title = plot->title, r->type = plot->type, r->date = plot->date, r->label = plot->name;
  ToHostText(r->title);  // a title is read as it was written, in whatever encoding
  const size_t count = plot->vectors.size();
  size_t text = 0;
  for (const std::string& name : plot->vectors) text += name.size() + 1;
  r->nameText.resize(text);
  r->descriptions.resize(count);
  r->descriptionPointers.resize(count);
  r->values.resize(count);
  r->valuePointers.resize(count);
  char* name = r->nameText.data();
  for (size_t i = 0; i < count; ++i) {
    const std::string& from = plot->vectors[i];
    std::memcpy(name, from.c_str(), from.size() + 1);
    r->descriptions[i] = {nullptr, name};
    r->values[i] = {name, 0.0, 0.0, i == 0, false};
    r->descriptionPointers[i] = &r->descriptions[i];
    r->valuePointers[i] = &r->values[i];
    name += from.size() + 1;
  }
  r->plotDescription = {r->title.data(), r->type.data(),          r->date.data(),
                        r->label.data(), static_cast<int>(count), r->descriptionPointers.data()};
  r->step = {plots_.Count(), 0, r->valuePointers.data()};
  for (const Source& s : circuit_->sources) {
    r->sourceNames.push_back(s.name);
    r->lastExternal.push_back(s.wave.dc);
  }
  // Set up whole: from here on nothing fails, and a halted run is replaced.
  halted_.reset();
  active_ = r;
  pending.Keep();
  return r;
}

int Session::Execute(const std::shared_ptr<ActiveRun>& r, bool fresh, Output& out) {
  std::string error;
  TransientRun::Outcome outcome = TransientRun::Outcome::Failed;
  // A run that runs out of memory ends there as failed, keeping the points it stored; any other
  // exception ends it too and goes on once the run is off.
  std::exception_ptr escaped;
  try {
    out.Flush();
    if (fresh)
      if (auto cb = Callback(initData_)) cb(&r->plotDescription, ident_, userData_);
    r->plot->rows.Begin();
    RunDriver driver(*this, *r);
    outcome = r->run->Continue(driver, r->halt, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception&) {
    escaped = std::current_exception();
  }
  r->plot->rows.Finish();
  int rc = 0;
  {
    std::lock_guard lock(mu_);
    active_.reset();
    if (outcome == TransientRun::Outcome::Halted && r->background) halted_ = r;
  }
  if (escaped) std::rethrow_exception(escaped);
  // The reference value is printed a few times a second during the run; its last value is
  // printed too, so that a host showing it is left with where the run ended.
  if (outcome != TransientRun::Outcome::Failed && r->pointIndex > 0)
    Print("stderr Reference value : " + FormatE(r->run->Time()));
  const std::string& name = r->plot->name;
  switch (outcome) {
    case TransientRun::Outcome::Finished:
      out.Out(name + ": " + std::to_string(r->pointIndex) + " points, time " +
              FormatG(r->run->Tran().tstart) + " to " + FormatG(r->run->Tran().tstop));
      break;
    case TransientRun::Outcome::Halted:
      out.Out(name + ": halted at time " + FormatE(r->run->Time()));
      break;
    case TransientRun::Outcome::Failed:
      rc = out.Fail(name + ": " + error);
      break;
  }
  return rc;
}

int Session::RunForeground(const std::string& tranArgs, bool withArgs, Output& out) {
  std::shared_ptr<ActiveRun> r;
  {
    std::lock_guard lock(mu_);
    TranSpec tran;
    if (withArgs) {
      std::string what = ParseTranArgs(Tokenize(tranArgs), 0, tran);
      if (!what.empty()) return out.Fail("tran: " + what);
    }
    r = NewRun(withArgs ? &tran : nullptr, out);
  }
  if (!r) return 1;
  int rc = Execute(r, true, out);
  out.Flush();
  Status("--ready--");
  return rc;
}

int Session::StartBackground(bool resume, Output& out) {
  if (OnBackgroundThread())
    return out.Fail("a background run cannot be started from its own thread");
  std::lock_guard threadLock(threadMutex_);
  if (running_) return out.Fail("a background run is on; halt it with bg_halt first");
  AwaitBackgroundEnd();  // a finished run's thread, at most in its last callbacks
  std::shared_ptr<ActiveRun> r, wasHalted;
  {
    std::lock_guard lock(mu_);
    wasHalted = halted_;
    if (resume) {
      if (active_) return out.Fail("bg_resume: a run is on");
      if (!halted_) return out.Fail("bg_resume: there is no halted run to resume");
      r = halted_;
      halted_.reset();
      r->halt = false;
      active_ = r;
    } else {
      r = NewRun(nullptr, out);
      if (!r) return 1;
      r->background = true;
    }
    running_ = true;
  }
  out.Flush();
  {
    std::lock_guard lock(endMutex_);
    threadOn_ = true;
  }
  threadsInSession_.fetch_add(1, std::memory_order_relaxed);
  try {
    // Nothing waits for the thread itself, only for its last callback (AwaitBackgroundEnd).
    sys::StartPinnedThread([this, run = r, resume]() mutable {
      BackgroundMain(std::move(run), resume);
    }).Detach();
  } catch (const std::exception& e) {  // no thread to be had (a limit on threads) or no memory
    {
      std::lock_guard lock(endMutex_);
      threadOn_ = false;
    }
    threadsInSession_.fetch_sub(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      active_.reset();
      if (!resume) plots_.Retract(r->plot);
      // As it was, unless its plot was destroyed meanwhile.
      const auto& all = plots_.All();
      if (wasHalted && std::find(all.begin(), all.end(), wasHalted->plot) != all.end())
        halted_ = wasHalted;
    }
    running_ = false;
    return out.Fail(std::string(resume ? "bg_resume" : "bg_run") +
                    ": cannot start the background thread: " + e.what());
  }
  return 0;
}

void Session::BackgroundMain(std::shared_ptr<ActiveRun> r, bool resume) {
  bgThreadId_ = std::this_thread::get_id();
  if (auto cb = Callback(background_)) cb(false, ident_, userData_);
  Shield(0, [&] {
    Output out(*this);
    return Execute(r, !resume, out);
  });
  running_ = false;
  r.reset();
  Shield(0, [&] {
    Status("--ready--");
    return 0;
  });
  if (auto cb = Callback(background_)) cb(true, ident_, userData_);
  bgThreadId_ = std::thread::id();
  {
    std::lock_guard lock(endMutex_);
    threadOn_ = false;
    threadEnded_.notify_all();
  }
  // The thread goes on only through code of the library, which it keeps loaded until it is out.
  threadsInSession_.fetch_sub(1, std::memory_order_release);
}

void Session::AwaitBackgroundEnd() {
  std::unique_lock lock(endMutex_);
  threadEnded_.wait(lock, [this] { return !threadOn_; });
}

bool Session::HaltActive(bool foregroundToo) {
  std::lock_guard lock(mu_);
  if (!active_ || (!active_->background && !foregroundToo)) return false;
  active_->halt = true;
  return active_->background;
}

int Session::HaltBackground(Output& out) {
  if (OnBackgroundThread()) {  // it cannot wait for itself; the run stops after this point
    HaltActive(false);
    return 0;
  }
  std::lock_guard threadLock(threadMutex_);
  if (!HaltActive(false)) {
    out.Out("bg_halt: no background run is on");
    return 0;
  }
  AwaitBackgroundEnd();
  return 0;
}

void Session::HaltRuns() {
  // A foreground run on another thread stops after its present point; the caller may be inside
  // that run's own callback, so it is not waited for.
  if (OnBackgroundThread()) {
    HaltActive(true);
    return;
  }
  std::lock_guard threadLock(threadMutex_);
  if (HaltActive(true)) AwaitBackgroundEnd();
}

}  // namespace corvex
