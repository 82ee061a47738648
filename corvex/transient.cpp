#include "transient.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "devices.h"
#include "host_calls.h"
#include "solver.h"
#include "sparse.h"
#include "text.h"

namespace corvex {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kGshunt = 1e-12;  // node to ground in the operating point, capacitor-only nodes
constexpr double kGforce = 1e9;    // holds .ic nodes in the operating point
constexpr double kRelTol = 1e-6;
constexpr double kVoltTol = 1e-9;
constexpr double kAmpTol = 1e-12;
constexpr int kStartParts = 10;  // substeps of the first step after a breakpoint
constexpr int kSplitParts = 8;   // a step whose Newton iteration fails is split this many ways,
constexpr int kMaxSplits = 5;    // at most this many times over

// Why a run stopped that would store too many points; kept out of the path of every point.
[[gnu::cold, gnu::noinline]] std::string TooManyPoints(double t, double stored) {
  return "the run stopped at time " + FormatE(t) + " after " + FormatRough(stored) +
         " points: breakpoints made more than a run may store";
}

// A run's calls through hooks that are not a host's, or on the plain path (see HostLoop).
struct ThroughHooks {
  RunHooks& hooks;
  double External(const Source& source, double t) { return hooks.External(source, t); }
  void Sync(double t, double& h, double previousStep) { hooks.Sync(t, h, previousStep); }
  void Accept(double time, const double* x, const AcceptedPoint& layout) {
    AcceptedPoint point = layout;
    point.time = time, point.x = x;
    hooks.Accept(point);
  }
  void Pass(double t) { hooks.Pass(t); }
};

}  // namespace

// The numeric state of one run: matrix pattern and values, the solver and the devices.
struct TransientRun::Engine {
  const Circuit& c;
  const TranSpec tran;
  const int n;
  Devices devices;
  const Sources::Table sources;  // the devices' sources, as every step evaluates and loads them

  SparseMatrix a;              // the pattern, and the values of the present solve
  std::vector<double> gx, mx;  // static part and part scaled by alpha of every entry
  std::vector<int> diag;       // position of (i, i) for every node
  StepSolver solver;
  bool shunt = false;  // operating point: a tiny conductance from every node to ground

  // x is the last accepted solution. After every solve that succeeded, b holds the one accepted
  // before it until Commit turns b into the next right-hand side (see Devices::nextWritten). Each
  // has size values; a solve swaps x and b.
  std::unique_ptr<double[]> x, b, trial;
  size_t size = 0;
  // A small circuit's slots of b that Commit clears, one by one (else, -1, it clears them as
  // ranges); the ground slot is never read.
  static constexpr int kListedSlots = 16;
  int clearedSlots[kListedSlots];
  int clearedCount = -1;
  // b holds what the groups' Accept added for a trapezoidal step of this alpha (NaN: for none).
  double preparedAlpha = std::numeric_limits<double>::quiet_NaN();

  Engine(const Circuit& circuit, const TranSpec& analysis, Ordering ordering, bool plain)
      : c(circuit),
        tran(analysis),
        n(circuit.Unknowns()),
        devices(circuit, analysis.tstep, analysis.tstop),
        sources(devices.sources->View()),
        solver(ordering, plain) {}

  std::string UnknownName(int k) const {
    int nodes = static_cast<int>(c.nodeNames.size());
    if (k < nodes) return "v(" + c.nodeNames[k] + ")";
    if (k < c.NodeCount()) return "the internal node of a diode";
    const std::string& name = c.branchNames[k - c.NodeCount()];
    return name.empty() ? "the branch current of an inductor or controlled source" : name;
  }

  bool Build(std::string& error) {
    if (n == 0) {
      error = "the circuit has no elements";
      return false;
    }
    PatternBuilder pattern(n);
    diag.assign(c.NodeCount(), -1);
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 1) pattern.Place();
      if (pass == 2) pattern.Compress(a.ap, a.ai, gx, mx);
      for (int i = 0; i < c.NodeCount(); ++i) pattern.Add(i, i, 0.0, 0.0, &diag[i]);
      for (const auto& group : devices.groups) group->Setup(pattern);
    }
    pattern.Finish();
    a.n = n;
    a.ax.assign(gx.size(), 0.0);
    if (!solver.Analyze(a)) {
      error = "the sparse solver could not analyse the matrix";
      return false;
    }
    // A spare slot after the unknowns stands for ground (see DeviceGroup::Load); a linear
    // circuit's solves may work in the slots after it.
    size = devices.nonlinear.empty() ? StepSolver::WorkSize(n) : n + 1;
    x = std::make_unique<double[]>(size), b = std::make_unique<double[]>(size);
    if (!devices.nonlinear.empty()) trial = std::make_unique<double[]>(size);  // Newton's iterate
    const auto [from, to] = devices.nextWritten;
    if (n - (to - from) <= kListedSlots) {
      clearedCount = 0;
      for (int k = 0; k < n; ++k)
        if (k < from || k >= to) clearedSlots[clearedCount++] = k;
      // Four at a time, at least once: padded with ground, never read.
      while (clearedCount == 0 || clearedCount % 4 != 0) clearedSlots[clearedCount++] = n;
    }
    return true;
  }

  void StartFromInitialConditions() {
    std::vector<double> icNode(c.NodeCount(), 0.0);
    for (const InitialCondition& ic : c.ics) icNode[ic.node] = ic.value;
    for (const auto& group : devices.groups) group->StartFromInitialConditions(icNode);
  }

  // The matrix values of the linear part for this step.
  void Assemble(const StepKind& step) {
    for (size_t i = 0; i < a.ax.size(); ++i) a.ax[i] = gx[i] + step.alpha * mx[i];
    if (step.op) {
      if (shunt)
        for (int p : diag) a.ax[p] += kGshunt;
      for (const InitialCondition& ic : c.ics) a.ax[diag[ic.node]] += kGforce;
    }
  }

  // The right-hand side of the linear part at the present source values: onto what Commit
  // prepared, when it was prepared for this step.
  [[gnu::always_inline]] void Rhs(const StepKind& step) {
    const bool prepared = step.trap && step.alpha == preparedAlpha;
    if (!prepared) std::fill_n(b.get(), n + 1, 0.0);
    preparedAlpha = std::numeric_limits<double>::quiet_NaN();
    // The sources first, inline: every step has them.
    sources.Load(b.get());
    devices.Load(step, x.get(), b.get(), prepared);
    if (step.op)
      for (const InitialCondition& ic : c.ics) b[ic.node] += kGforce * ic.value;
  }

  // Solves the matrix of step for b in place; false with error set when the solver fails.
  [[gnu::always_inline]] bool SolveMatrix(const StepKind& step, StepSolver::Use use, double* rhs,
                                          std::string& error) {
    struct Made {
      Engine* e;
      const StepKind* step;
    } made{this, &step};
    const StepSolver::Values values{[](void* owner) {
                                      auto* m = static_cast<Made*>(owner);
                                      m->e->Assemble(*m->step);
                                    },
                                    &made};
    int detail = 0;
    switch (solver.Solve(a, step.alpha, use, values, rhs, detail)) {
      case StepSolver::Status::Ok:
        return true;
      case StepSolver::Status::Singular:
        error = "the circuit's equations are singular at " + UnknownName(detail) +
                " (a floating part, or a loop of voltage sources and inductors?)";
        return false;
      case StepSolver::Status::Failed:
        error = detail == 0 ? "the sparse solver failed"
                            : "the sparse solver failed (status " + std::to_string(detail) + ")";
        return false;
      case StepSolver::Status::NotHandedOut:
        error = "the sparse solver could not hand out its factors";
        return false;
    }
    return false;
  }

  // One solve at the present source values. Returns false when Newton does not converge; a
  // solver failure also sets error.
  [[gnu::always_inline]] bool Solve(const StepKind& step, std::string& error) {
    if (!devices.nonlinear.empty()) return SolveNewton(step, error);
    Rhs(step);
    const bool once = step.op || step.once;
    if (!SolveMatrix(step, once ? StepSolver::Use::Once : StepSolver::Use::Kept, b.get(), error))
      return false;
    ++solves;
    x.swap(b);
    return true;
  }

  // Newton's method from the last solution, the nonlinear groups linearised at every iterate.
  bool SolveNewton(const StepKind& step, std::string& error) {
    std::copy_n(x.get(), n + 1, trial.get());
    for (DeviceGroup* group : devices.nonlinear) group->BeginNewton();
    const int maxIterations = step.op ? 200 : 50;
    for (int iteration = 0; iteration < maxIterations; ++iteration, ++solves) {
      Assemble(step);
      Rhs(step);
      NewtonPoint point{iteration, trial.get(), a.ax.data(), b.get()};
      for (DeviceGroup* group : devices.nonlinear) group->Linearize(point);
      if (!SolveMatrix(step, StepSolver::Use::Iterate, b.get(), error)) return false;
      bool converged = iteration > 0 && !point.limited;
      for (int k = 0; k < n && converged; ++k) {
        double tol = kRelTol * std::max(std::abs(b[k]), std::abs(trial[k])) +
                     (k < c.NodeCount() ? kVoltTol : kAmpTol);
        converged = std::abs(b[k] - trial[k]) <= tol;
      }
      trial.swap(b);
      if (converged) {  // the last solution goes to b, as after a linear solve
        x.swap(trial);
        b.swap(trial);
        return true;
      }
    }
    return false;
  }

  // After an accepted solve: what the devices keep for the next step, from the solution x, and
  // the next right-hand side they start in b.
  [[gnu::always_inline]] void Commit(const StepKind& step) {
    double *xs = x.get(), *bs = b.get();
    xs[n] = 0.0;  // the ground slot, after the right-hand side was solved in place
    // The next right-hand side starts from zeros, into which the groups add their part for a step
    // like this one as they go over their state; the first writes its range whole, reading the
    // last solution from it first. (Clearing here, long before the loads of the next step add
    // into b, also spares them the wait on stores still in flight.)
    if (clearedCount >= 0) {
      const int* slot = clearedSlots;
      do {  // four at a time, as the list is padded
        bs[slot[0]] = 0.0, bs[slot[1]] = 0.0, bs[slot[2]] = 0.0, bs[slot[3]] = 0.0;
        slot += 4;
      } while (slot != clearedSlots + clearedCount);
    } else {
      const auto [from, to] = devices.nextWritten;
      std::fill(bs, bs + from, 0.0);
      std::fill(bs + to, bs + n + 1, 0.0);
    }
    devices.Accept(step, xs, bs);
    preparedAlpha = step.op ? 0.0 : step.alpha;
  }

  // 1/h or 2/h; the last answer is kept, as most steps have the same length.
  double Alpha(double h, bool be) {
    if (h != alphaStep_ || be != alphaBackwardEuler_) {
      alphaStep_ = h, alphaBackwardEuler_ = be;
      alpha_ = (be ? 1.0 : 2.0) / h;
    }
    return alpha_;
  }
  double alphaStep_ = 0.0, alpha_ = 0.0;
  bool alphaBackwardEuler_ = false;

  // The pieces of the present step still to solve, the next one last. h is a piece's length
  // meant, not the difference of its times: that carries their rounding, and would give steps of
  // one length matrices of their own. A piece whose Newton iteration fails is replaced by its
  // parts, which are not points of the run; end is the end of the part of the step it lies in.
  struct Piece {
    double from, to, h, end;
    bool be;
    int depth;
  };
  std::vector<Piece> pieces;
  double solves = 0, maxSolves = kInfinity;  // linear solves and Newton iterations, and the limit

  enum class Solved { Done, Split, Failed };
  // Solves piece p: the sources at its end, the groups' loads, the solve and the groups' accept
  // (Done). Split when Newton's method failed on it: its parts are then the last pieces of the
  // list. Failed when it cannot be split further (then failedAt is its part's end), on a solver
  // error (then in error) or past the limit of solves.
  template <class Calls>
  [[gnu::always_inline]] Solved SolvePiece(Calls& calls, const Piece& p, double& failedAt,
                                           std::string& error) {
    if (solves > maxSolves) [[unlikely]] {
      error = "the run stopped at time " + FormatE(p.from) + " after " + FormatRough(solves) +
              " solves: more than a run may make";
      return Solved::Failed;
    }
    const StepKind step{Alpha(p.h, p.be), !p.be, false};
    sources.Evaluate(calls, p.to);
    if (Solve(step, error)) [[likely]] {
      Commit(step);
      return Solved::Done;
    }
    if (!error.empty() || p.depth == kMaxSplits) {
      failedAt = p.end;
      return Solved::Failed;
    }
    for (int i = kSplitParts - 1; i >= 0; --i) {
      double from = p.from + p.h * i / kSplitParts;
      double to = i + 1 == kSplitParts ? p.to : p.from + p.h * (i + 1) / kSplitParts;
      pieces.push_back({from, to, p.h / kSplitParts, p.end, p.be && i == 0, p.depth + 1});
    }
    return Solved::Split;
  }

  enum class Advanced { Done, Halted, Failed };
  // Solves the pieces left. A failing step can split into a great many pieces, so a halt is
  // honoured between them; the pieces left stay for the run to resume with. Failed as
  // SolvePiece says.
  template <class Calls>
  Advanced Advance(Calls& calls, const std::atomic<bool>& halt, double& failedAt,
                   std::string& error) {
    while (!pieces.empty()) {
      const Piece p = pieces.back();
      pieces.pop_back();
      switch (SolvePiece(calls, p, failedAt, error)) {
        case Solved::Done:
          if (!pieces.empty() && halt.load(std::memory_order_relaxed)) return Advanced::Halted;
          break;
        case Solved::Split:
          break;
        case Solved::Failed:
          return Advanced::Failed;
      }
    }
    return Advanced::Done;
  }
};

TransientRun::TransientRun(std::shared_ptr<const Circuit> circuit, const TranSpec& tran,
                           RunLimits limits, RunOptions options)
    : circuit_(std::move(circuit)),
      tran_(tran),
      limits_(limits),
      options_(options),
      h0_(tran.Step()),
      eps_(std::max(h0_ * 1e-9, tran.tstop * 1e-15)),
      storeFrom_(tran.tstart - eps_),
      stopAt_(tran.tstop - eps_) {
  // (A large circuit has tens of thousands of names: each is made in place, in room made once.)
  names_.reserve(1 + circuit_->nodeNames.size() + circuit_->sources.size());
  names_.emplace_back("time");
  for (const std::string& node : circuit_->nodeNames) {
    std::string& name = names_.emplace_back(node.size() + 3, ')');
    name[0] = 'v', name[1] = '(';
    node.copy(name.data() + 2, node.size());
  }
  for (const Source& s : circuit_->sources)
    if (s.voltage) {
      names_.push_back(circuit_->branchNames[s.branch]);
      branchColumns_.push_back(circuit_->BranchIndex(s.branch));
    }
  storedNodes_ = circuit_->nodeNames.size();
  storedUnknowns_.resize(storedNodes_);
  std::iota(storedUnknowns_.begin(), storedUnknowns_.end(), 0);
  storedUnknowns_.insert(storedUnknowns_.end(), branchColumns_.begin(), branchColumns_.end());
  for (size_t k = 0; k < storedUnknowns_.size(); ++k)
    storedLeading_ = storedLeading_ && storedUnknowns_[k] == static_cast<int>(k);
  storedValues_ = static_cast<double>(names_.size());
  // The most points within both limits: the largest count k with k <= points and
  // k * storedValues_ <= values, as the product rounds.
  double k = std::min(std::floor(limits_.points), std::floor(limits_.values / storedValues_));
  while (k >= 0 && k * storedValues_ > limits_.values && k - 1 != k) --k;
  while (k + 1 <= limits_.points && (k + 1) * storedValues_ <= limits_.values && k + 1 != k) ++k;
  storeLimit_ = k;
}

TransientRun::~TransientRun() = default;

size_t TransientRun::ExpectedPoints() const {
  return static_cast<size_t>(std::floor((tran_.tstop - tran_.tstart) / tran_.Step())) + 2;
}

bool TransientRun::Start(RunHooks& hooks, std::string& error) {
  engine_ = std::make_unique<Engine>(*circuit_, tran_, Ordering::Shallow, options_.plain);
  Engine& e = *engine_;
  e.maxSolves = limits_.solves;
  if (!e.Build(error)) return false;
  e.devices.sources->Evaluate(hooks, 0.0);
  bool ok;
  if (tran_.uic) {
    // Initial conditions: the devices start at theirs. A backward-Euler step of negligible
    // length holds them there while the rest of the circuit settles, which gives the point at
    // time 0.
    e.StartFromInitialConditions();
    const StepKind step{1.0 / (h0_ * 1e-9), false, false, true};
    ok = e.Solve(step, error);
    if (ok) e.Commit(step);
  } else {
    // Nodes reached only through capacitors have no operating point of their own; only then
    // does every node get a tiny conductance to ground.
    const StepKind step{0.0, false, true};
    ok = e.Solve(step, error);
    if (!ok && !error.empty()) {
      error.clear();
      e.shunt = true;
      std::fill_n(e.x.get(), e.size, 0.0);
      e.solver.Forget();
      ok = e.Solve(step, error);
    }
    if (ok) e.Commit(step);
  }
  if (!ok) {
    if (error.empty()) error = "the operating point at time 0 did not converge";
    return false;
  }
  started_ = true;
  at_ = Position{};
  at_.previousStep = h0_;
  ThroughHooks calls{hooks};
  return Hand(calls, at_, PointLayout(), error);
}

TransientRun::Outcome TransientRun::Continue(RunHooks& hooks, const std::atomic<bool>& halt,
                                             std::string& error) {
  if (!started_ && !Start(hooks, error)) return Outcome::Failed;
  // The breakpoints these hooks set are asked for afresh.
  breakpointsSet_ = hooks.BreakpointsSet();
  at_.horizon = -kInfinity;
  if (!options_.plain)
    if (const HostCalls* direct = hooks.Direct())
      return Steps([&] { return HostLoop(*direct, PointLayout()); }, hooks, halt, error);
  return Steps([&] { return ThroughHooks{hooks}; }, hooks, halt, error);
}

namespace {
// The count of breakpoints set from outside, for hooks that never set any.
const std::atomic<unsigned> kNoneSet{0};
}  // namespace

// The run's one loop: every step planned, its pieces solved, its point handed over. The calls
// it makes are those of the object make makes: a local of the loop, which the host's calls
// cannot reach either.
template <class Make>
TransientRun::Outcome TransientRun::Steps(const Make& make, RunHooks& hooks,
                                          const std::atomic<bool>& halt, std::string& error) {
  auto calls = make();
  Engine& e = *engine_;
  // Where the run is, in the loop's locals, which the host's calls cannot reach and so need not
  // be read again after every call; it goes back to the run however the loop ends.
  Position at = at_;
  Step step = step_;
  struct Leave {
    TransientRun& run;
    const Position& at;
    const Step& step;
    ~Leave() { run.at_ = at, run.step_ = step; }
  } leave{*this, at, step};
  const AcceptedPoint layout = PointLayout();
  const std::atomic<unsigned>& set = breakpointsSet_ ? *breakpointsSet_ : kNoneSet;
  // A run halted inside a step goes on with the pieces of it left.
  bool inside = !e.pieces.empty();
  error.clear();  // (set only as the run fails)
  while (at.t < stopAt_) {
    if (halt.load(std::memory_order_relaxed)) return Outcome::Halted;
    // A regular step is one piece, solved straight away: it goes through the list only if it
    // splits.
    double failedAt = 0.0;
    Engine::Advanced advanced = Engine::Advanced::Done;
    bool regular = false;  // the common step, which Plan found in one test
    if (inside || !Plan(calls, hooks, at, step, set.load(std::memory_order_acquire), regular)) {
      inside = false;
      advanced = e.Advance(calls, halt, failedAt, error);
    } else {
      const Engine::Piece single{at.t, step.target, step.h, step.target, false, 0};
      const Engine::Solved solved = e.SolvePiece(calls, single, failedAt, error);
      if (solved == Engine::Solved::Split) [[unlikely]]
        advanced = e.Advance(calls, halt, failedAt, error);
      if (solved == Engine::Solved::Failed) [[unlikely]]
        advanced = Engine::Advanced::Failed;
    }
    if (advanced != Engine::Advanced::Done) [[unlikely]] {
      if (advanced == Engine::Advanced::Halted) return Outcome::Halted;
      e.pieces.clear();
      if (error.empty()) error = "Newton iteration did not converge at time " + FormatE(failedAt);
      return Outcome::Failed;
    }
    at.t = step.target;
    at.onGrid = regular || std::abs(at.t - step.nextGrid) <= eps_;  // (a regular step's end is)
    if (at.onGrid) ++at.grid;
    at.backwardEuler = !regular && step.atBreakpoint;
    at.previousStep = step.h;
    if (!Hand(calls, at, layout, error)) return Outcome::Failed;
  }
  return Outcome::Finished;
}

// The first breakpoint after t, of every kind.
double TransientRun::Horizon(RunHooks& hooks, double t) {
  return std::min({tran_.tstop, engine_->devices.sources->NextCorner(t + eps_),
                   hooks.BreakpointAfter(t + eps_), t < storeFrom_ ? tran_.tstart : kInfinity});
}

// The next step: to the next grid point or the breakpoint before it, as the host's Sync may
// shorten it. True for a regular step, which is one piece; the first step after a breakpoint
// is put into the engine's list of pieces. set is the count of breakpoints set from outside.
template <class Calls>
[[gnu::always_inline]] inline bool TransientRun::Plan(Calls& calls, RunHooks& hooks, Position& at,
                                                      Step& step, unsigned set, bool& regular) {
  const double nextGrid = static_cast<double>(at.grid + 1) * h0_;
  if (at.onGrid && !at.backwardEuler && set == at.horizonSet && at.t + eps_ < at.horizon &&
      nextGrid + eps_ < at.horizon) [[likely]] {
    // Most steps: from a grid point to the next, the first breakpoint found still ahead of both
    // and beyond the next; what the rest would make of it.
    step = {nextGrid, nextGrid, h0_, false};
    regular = true;
  } else {
    // The first breakpoint after the present time holds while the run is before it and the
    // count of those set from outside stays what it was found with.
    if (at.t + eps_ >= at.horizon || set != at.horizonSet) {
      at.horizon = Horizon(hooks, at.t);
      at.horizonSet = set;
    }
    step.nextGrid = nextGrid;
    step.atBreakpoint = at.horizon <= nextGrid + eps_;
    step.target = step.atBreakpoint ? at.horizon : nextGrid;
    // From one grid point to the next is the grid's step, whatever the rounding of the times; so
    // is the last step, when the stop time is that next grid point.
    const bool gridLength =
        at.onGrid && (!step.atBreakpoint ||
                      (step.target == tran_.tstop && std::abs(step.target - nextGrid) <= eps_));
    step.h = gridLength ? h0_ : step.target - at.t;
  }
  // The host may only shorten the step; one it asks for below the time resolution would only
  // repeat the present point.
  double asked = step.h;
  calls.Sync(at.t, asked, at.previousStep);
  if (asked > eps_ && asked < step.h) [[unlikely]] {
    regular = false;
    step.h = asked;
    step.target = at.t + asked;
    step.atBreakpoint = false;
  }
  if (!at.backwardEuler) [[likely]]
    return true;
  // After a breakpoint the waveform has a corner: the step starts with backward Euler on a
  // fraction of it and goes on with trapezoidal substeps. Only the step's end is a point. A
  // linear circuit's first piece is half as long as the others, so that all have one matrix
  // (1 / piece) to factor; a nonlinear circuit's matrix changes at every iteration anyway.
  Engine& e = *engine_;
  const double t = at.t, h = step.h;
  const int parts = kStartParts;
  const bool shared = e.devices.nonlinear.empty();
  const double piece = h / (shared ? 2 * parts - 1 : parts);
  auto start = [&](int i) { return shared ? t + piece * (2 * i - 1) : t + h * i / parts; };
  for (int i = parts - 1; i >= 0; --i) {
    double from = i == 0 ? t : start(i);
    double to = i + 1 == parts ? step.target : start(i + 1);
    double length = shared && i > 0 ? 2 * piece : piece;
    e.pieces.push_back({from, to, length, to, i == 0, 0});
  }
  return false;
}

// The point just reached, stored (counted against the run's limits) or, before the start time,
// passed; layout is PointLayout's.
template <class Calls>
[[gnu::always_inline]] inline bool TransientRun::Hand(Calls& calls, Position& at,
                                                      const AcceptedPoint& layout,
                                                      std::string& error) {
  if (at.t < storeFrom_) [[unlikely]] {
    calls.Pass(at.t);
    return true;
  }
  ++at.stored;
  if (at.stored > storeLimit_) [[unlikely]] {
    error = TooManyPoints(at.t, at.stored);
    return false;
  }
  calls.Accept(at.t, engine_->x.get(), layout);
  return true;
}

FactoredStep::FactoredStep(std::shared_ptr<const Circuit> circuit, const TranSpec& tran,
                           Ordering ordering)
    : circuit_(std::move(circuit)) {
  engine_ = std::make_unique<TransientRun::Engine>(*circuit_, tran, ordering, false);
  std::string error;
  if (!engine_->Build(error) || !engine_->devices.nonlinear.empty()) return;
  engine_->Assemble(StepKind{2.0 / tran.Step(), true, false});
  factors_ = std::make_unique<Factors>();
  int detail = 0;
  SparseLu& lu = engine_->solver.Lu();
  ok_ = lu.Factor(engine_->a, detail) == SparseLu::Status::Ok && lu.Extract(*factors_);
}

FactoredStep::~FactoredStep() = default;

int FactoredStep::Size() const { return engine_->n; }

void FactoredStep::Solve(double* work) const { factors_->SolveInPlace(work); }

void FactoredStep::SolveWithSolver(double* b) { engine_->solver.Lu().Solve(b); }

}  // namespace corvex
