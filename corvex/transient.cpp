#include "transient.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>

#include "devices.h"
#include "host_calls.h"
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
constexpr double kMinRcond = 1e-13;  // below it a kept pivot order is given up
constexpr int kStartParts = 10;      // substeps of the first step after a breakpoint
constexpr int kSplitParts = 8;       // a step whose Newton iteration fails is split this many ways,
constexpr int kMaxSplits = 5;        // at most this many times over

// Why a run stopped that would store too many points; kept out of the path of every point.
[[gnu::cold, gnu::noinline]] std::string TooManyPoints(double t, double stored) {
  return "the run stopped at time " + FormatE(t) + " after " + FormatRough(stored) +
         " points: breakpoints made more than a run may store";
}

// Counts no breakpoints set from outside, for hooks that never set any.
const std::atomic<unsigned> kNoneSet{0};

// A loop of many points' calls through hooks that are not a host's (see HostLoop): every point
// checks for itself.
struct ThroughHooks {
  RunHooks& hooks;
  double External(const Source& source, double t) { return hooks.External(source, t); }
  void Sync(double t, double& h, double previousStep) { hooks.Sync(t, h, previousStep); }
  void Accept(const AcceptedPoint& point) { hooks.Accept(point); }
  void Pass(double t) { hooks.Pass(t); }
  void AcceptQuiet(double time, const double* x, const AcceptedPoint& layout) {
    hooks.Accept(
        AcceptedPoint{time, x, layout.nodes, layout.currents, layout.unknowns, layout.leading});
  }
  static double Quiet() { return kInfinity; }
  void Release() const {}
};

}  // namespace

// The numeric state of one run: matrix pattern and values, factorizations and the devices.
struct TransientRun::Engine {
  const Circuit& c;
  const TranSpec tran;
  const int n;
  Devices devices;

  SparseMatrix a;              // the pattern, and the values of the present solve
  std::vector<double> gx, mx;  // static part and part scaled by alpha of every entry
  std::vector<int> diag;       // position of (i, i) for every node
  SparseLu lu;                 // nonlinear circuits: refactored at every Newton iteration
  // Linear circuits: factorizations by alpha (1/h backward Euler, 2/h trapezoidal), newest first.
  std::vector<std::pair<double, std::unique_ptr<Factors>>> factors;
  bool shunt = false;  // operating point: a tiny conductance from every node to ground

  // x is the last accepted solution. After every solve that succeeded, b holds the one accepted
  // before it until Commit turns b into the next right-hand side (see Devices::nextWritten). Each
  // has size values; a solve swaps x and b.
  std::unique_ptr<double[]> x, b, trial;
  size_t size = 0;
  // The groups besides the sources that add to a prepared right-hand side.
  std::vector<DeviceGroup*> loadingPreparedAfterSources;
  // A small circuit's slots of b that Commit clears, one by one (else, -1, it clears them as
  // ranges); the ground slot is never read.
  static constexpr int kListedSlots = 16;
  int clearedSlots[kListedSlots];
  int clearedCount = -1;
  // The one group that keeps state from an accepted solution, if there is just one.
  DeviceGroup* soleAccepting = nullptr;
  // b holds what the groups' Accept added for a trapezoidal step of this alpha.
  bool bPrepared = false;
  double bPreparedAlpha = 0.0;

  // plain: the reference paths (see RunOptions).
  const bool plain;
  double plainAlpha = -1.0;  // of the solver's factorization on the plain path (-1: none to reuse)

  Engine(const Circuit& circuit, const TranSpec& analysis, Ordering ordering, bool plainPaths)
      : c(circuit),
        tran(analysis),
        n(circuit.Unknowns()),
        devices(circuit, analysis.tstep, analysis.tstop),
        lu(plainPaths ? Ordering::MinimumFill : ordering),
        plain(plainPaths) {
    for (DeviceGroup* group : devices.loadingPrepared)
      if (group != devices.sources) loadingPreparedAfterSources.push_back(group);
    if (devices.accepting.size() == 1) soleAccepting = devices.accepting.front();
  }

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
    if (!lu.Analyze(a)) {
      error = "the sparse solver could not analyse the matrix";
      return false;
    }
    // A spare slot after the unknowns stands for ground (see DeviceGroup::Load); a linear
    // circuit's triangular solves work in the slots after it.
    size = devices.nonlinear.empty() ? Factors::WorkSize(n) : n + 1;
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

  // b holds what Commit prepared, and it was prepared for this step.
  bool Prepared(const StepKind& step) const {
    return bPrepared && step.trap && step.alpha == bPreparedAlpha && !step.op;
  }

  // The right-hand side of the linear part at the present source values.
  void Rhs(const StepKind& step) { Rhs(step, Prepared(step)); }
  void Rhs(const StepKind& step, bool prepared) {
    if (!prepared) std::fill_n(b.get(), n + 1, 0.0);
    bPrepared = false;
    for (DeviceGroup* group : prepared ? devices.loadingPrepared : devices.loading)
      group->Load(step, x.get(), b.get(), prepared);
    if (step.op)
      for (const InitialCondition& ic : c.ics) b[ic.node] += kGforce * ic.value;
  }

  // A fresh factorization of the present values; false with error set.
  bool Factor(std::string& error) {
    int detail = 0;
    switch (lu.Factor(a, detail)) {
      case SparseLu::Status::Ok:
        return true;
      case SparseLu::Status::Singular:
        error = "the circuit's equations are singular at " + UnknownName(detail) +
                " (a floating part, or a loop of voltage sources and inductors?)";
        return false;
      case SparseLu::Status::Failed:
        error = detail == 0 ? "the sparse solver failed"
                            : "the sparse solver failed (status " + std::to_string(detail) + ")";
        return false;
    }
    return false;
  }

  // One solve at the present source values. Returns false when Newton does not converge; a
  // solver failure also sets error.
  bool Solve(const StepKind& step, std::string& error) {
    return devices.nonlinear.empty() ? SolveLinear(step, error) : SolveNewton(step, error);
  }

  // A linear circuit is factored once per step length; every solve after that is one pair of
  // triangular solves.
  bool SolveLinear(const StepKind& step, std::string& error) {
    if (plain) return SolveLinearPlain(step, error);
    const Factors* use = nullptr;
    std::unique_ptr<Factors> fresh;
    auto cached = std::find_if(factors.begin(), factors.end(),
                               [&](const auto& f) { return f.first == step.alpha; });
    const bool once = step.op || step.once;
    if (!once && cached != factors.end()) {
      if (cached != factors.begin()) std::rotate(factors.begin(), cached, cached + 1);
      use = factors.front().second.get();
    } else {
      Assemble(step);
      // The solver's factorization stays, for the next step length to be factored again in its
      // pivot order where that is the one a fresh factorization would take.
      if (!lu.FactorAgain(a) && !Factor(error)) return false;
      if (once) {  // taking the factors out of the solver costs more than its own solve
        Rhs(step);
        lu.Solve(b.get());
        ++solves;
        x.swap(b);
        return true;
      }
      fresh = std::make_unique<Factors>();
      if (!lu.Extract(*fresh)) {
        error = "the sparse solver could not hand out its factors";
        return false;
      }
      use = fresh.get();
    }
    SolveWith(*use, step, Prepared(step));
    if (fresh) {
      if (factors.size() == 4) factors.pop_back();
      factors.insert(factors.begin(), {step.alpha, std::move(fresh)});
    }
    return true;
  }

  // The reference for SolveLinear: a fresh factorization in the solver's minimum-fill order
  // whenever the step length changes, and the solver's own solve.
  bool SolveLinearPlain(const StepKind& step, std::string& error) {
    const bool once = step.op || step.once;
    if (once || step.alpha != plainAlpha || !lu.Factored()) {
      Assemble(step);
      plainAlpha = -1.0;
      if (!Factor(error)) return false;
      if (!once) plainAlpha = step.alpha;
    }
    Rhs(step);
    lu.Solve(b.get());
    ++solves;
    x.swap(b);
    return true;
  }

  // The right-hand side, its pair of triangular solves, and the solution in x.
  void SolveWith(const Factors& use, const StepKind& step, bool prepared) {
    Rhs(step, prepared);
    use.SolveInPlace(b.get());
    ++solves;
    x.swap(b);
  }

  // The common step of a linear circuit: trapezoidal and as long as the last piece, which was one
  // too and prepared the right-hand side. It is what SolvePiece and SolveLinear make of such a
  // step, without their looking up; false, having done nothing, for any other.
  bool GridStep(RunHooks& hooks, double to, double h) {
    if (!gridFactors || h != gridH || solves > maxSolves) return false;
    GridStepTo(hooks, to);
    return true;
  }
  // What a regular step reads besides the solution and its right-hand side, as plain values: the
  // loop of regular steps keeps one in its locals, which the host's calls it makes cannot reach.
  struct GridPlan {
    Sources::Table sources;
    const Factors* factors;
    double alpha;
    bool loadsAfterSources;
    bool smallGround;  // the sole accepting group's Accept is AcceptFewToGround over ground
    GroundSpan ground;
  };
  GridPlan Plan(bool inlineGround) const {
    GridPlan plan{};
    plan.sources = devices.sources->View();
    plan.factors = gridFactors;
    plan.alpha = alpha_;
    plan.loadsAfterSources = !loadingPreparedAfterSources.empty();
    plan.smallGround = inlineGround && soleAccepting && soleAccepting->SmallGround(plan.ground);
    return plan;
  }
  // GridStep's work, once it knows the step is one.
  template <class Hooks>
  void GridStepTo(Hooks& hooks, double to) {
    double *xs = x.get(), *bs = b.get();
    GridStepOn(hooks, Plan(false), to, xs, bs, solves);
    x.swap(b);
  }
  // The same on the solution xs and the right-hand side bs (the engine's, or a loop's copies of
  // them), which it swaps, counting the solve in count.
  template <class Hooks, class Count>
  [[gnu::always_inline]] void GridStepOn(Hooks& hooks, const GridPlan& plan, double to, double*& xs,
                                         double*& bs, Count& count) {
    plan.sources.Evaluate(hooks, to);
    plan.sources.Load(bs);
    if (plan.loadsAfterSources) {
      const StepKind step{plan.alpha, true, false};
      for (DeviceGroup* group : loadingPreparedAfterSources) group->Load(step, xs, bs, true);
    }
    plan.factors->SolveInPlace(bs);
    ++count;
    std::swap(xs, bs);
    if (plan.smallGround)
      CommitToGround(plan.alpha, plan.ground, xs, bs);
    else
      CommitOn(StepKind{plan.alpha, true, false}, xs, bs);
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
      // A pivot order kept from an earlier point can go bad as junctions switch.
      if (!lu.Refactor(a, kMinRcond)) {
        error.clear();
        if (!Factor(error)) return false;
      }
      lu.Solve(b.get());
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

  // After an accepted solve: what the devices keep for the next step.
  void Commit(const StepKind& step) { CommitOn(step, x.get(), b.get()); }
  // The same with the solution in xs and the next right-hand side to be made in bs.
  [[gnu::always_inline]] void CommitOn(const StepKind& step, double* xs, double* bs) {
    StartNext(xs, bs);
    if (soleAccepting)
      soleAccepting->Accept(step, xs, bs);
    else
      for (DeviceGroup* group : devices.accepting) group->Accept(step, xs, bs);
    bPrepared = true;
    bPreparedAlpha = step.op ? 0.0 : step.alpha;
  }
  // The same for a trapezoidal step of alpha whose sole accepting group's Accept is
  // AcceptFewToGround over ground (its SmallGround), made here inline.
  [[gnu::always_inline]] void CommitToGround(double alpha, const GroundSpan& ground, double* xs,
                                             double* bs) {
    StartNext(xs, bs);
    AcceptFewToGround(ground.span, alpha, 1.0, ground.c, xs + ground.first, ground.current,
                      bs + ground.first);
    // (b stays prepared for a step of alpha, as the commit before the loop of regular steps left
    // it: only that loop commits this way.)
  }
  // What the groups' Accept starts from: the ground slot of the solution xs, and bs cleared for
  // the next right-hand side.
  [[gnu::always_inline]] void StartNext(double* xs, double* bs) {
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
  // After a linear circuit's trapezoidal piece: its length and the factors it was solved with,
  // which GridStep takes for the next step of that length.
  double gridH = 0.0;
  const Factors* gridFactors = nullptr;

  enum class Solved { Done, Split, Failed };
  // Solves piece p and keeps its solution (Done). Split when Newton's method failed on it: its
  // parts are then the last pieces of the list. Failed when it cannot be split further (then
  // failedAt is its part's end), on a solver error (then in error) or past the limit of solves.
  Solved SolvePiece(RunHooks& hooks, const Piece& p, double& failedAt, std::string& error) {
    if (solves > maxSolves) {
      error = "the run stopped at time " + FormatE(p.from) + " after " + FormatRough(solves) +
              " solves: more than a run may make";
      return Solved::Failed;
    }
    const StepKind step{Alpha(p.h, p.be), !p.be, false};
    devices.sources->Evaluate(hooks, p.to);
    error.clear();
    gridFactors = nullptr;
    if (Solve(step, error)) {
      Commit(step);
      // Those of a linear circuit's trapezoidal step are the newest; alpha_ stays its alpha.
      if (step.trap && devices.nonlinear.empty() && !plain)
        gridH = p.h, gridFactors = factors.front().second.get();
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
  Advanced Advance(RunHooks& hooks, const std::atomic<bool>& halt, double& failedAt,
                   std::string& error) {
    while (!pieces.empty()) {
      const Piece p = pieces.back();
      pieces.pop_back();
      switch (SolvePiece(hooks, p, failedAt, error)) {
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
    : circuit_(std::move(circuit)), tran_(tran), limits_(limits), options_(options) {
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
}

TransientRun::~TransientRun() = default;

size_t TransientRun::ExpectedPoints() const {
  return static_cast<size_t>(std::floor((tran_.tstop - tran_.tstart) / tran_.Step())) + 2;
}

TransientRun::Outcome TransientRun::Continue(RunHooks& hooks, const std::atomic<bool>& halt,
                                             std::string& error) {
  const Circuit& c = *circuit_;
  const double h0 = tran_.Step();
  // Times closer than this count as the same (and it stays above the rounding of the time).
  const double eps = std::max(h0 * 1e-9, tran_.tstop * 1e-15);
  // Points before the first of these are not stored; the run ends at the second.
  const double storeFrom = tran_.tstart - eps, stopAt = tran_.tstop - eps;
  // The host may only shorten a step of length h; a step it asks for below the time resolution
  // would only repeat the present point.
  auto shortens = [](double asked, double h, double resolution) {
    return asked > resolution && asked < h;
  };
  const double storedValues = static_cast<double>(names_.size());
  const double maxPoints = limits_.points, maxValues = limits_.values;
  const AcceptedPoint layout = PointLayout();
  // The point at time t with the solution x, counted in stored.
  auto acceptWith = [&](auto& to, double t, const double* x, double& stored) {
    if (t < storeFrom) [[unlikely]] {
      to.Pass(t);
      return true;
    }
    ++stored;
    if (stored > maxPoints || stored * storedValues > maxValues) [[unlikely]] {
      error = TooManyPoints(t, stored);
      return false;
    }
    // A point of each call's own: one whose address went to a call of the other kind would have
    // to be read again after every call.
    const AcceptedPoint point{t, x, layout.nodes, layout.currents, layout.unknowns, layout.leading};
    to.Accept(point);
    return true;
  };
  auto accept = [&](Engine& e) { return acceptWith(hooks, t_, e.x.get(), stored_); };
  // The first breakpoint after the present time, of every kind, and the count of those set from
  // outside it was found with: it holds while the run is before it and that count stays.
  const std::atomic<unsigned>* breakpointsSet = hooks.BreakpointsSet();
  double horizon = -kInfinity;
  unsigned horizonSet = 0;

  if (!started_) {
    engine_ = std::make_unique<Engine>(c, tran_, Ordering::Shallow, options_.plain);
    Engine& e = *engine_;
    e.maxSolves = limits_.solves;
    if (!e.Build(error)) return Outcome::Failed;
    e.devices.sources->Evaluate(hooks, 0.0);
    bool ok;
    if (tran_.uic) {
      // Initial conditions: the devices start at theirs. A backward-Euler step of negligible
      // length holds them there while the rest of the circuit settles, which gives the point at
      // time 0.
      e.StartFromInitialConditions();
      const StepKind step{1.0 / (h0 * 1e-9), false, false, true};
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
        e.lu.Forget();
        ok = e.Solve(step, error);
      }
      if (ok) e.Commit(step);
    }
    if (!ok) {
      if (error.empty()) error = "the operating point at time 0 did not converge";
      return Outcome::Failed;
    }
    started_ = true;
    t_ = 0.0;
    grid_ = 0;
    onGrid_ = true;
    backwardEuler_ = true;
    previousStep_ = h0;
    if (!accept(e)) return Outcome::Failed;
  }

  Engine& e = *engine_;
  // The loop of regular steps at the end has planned the next step and asked the host about it.
  bool planned = false;
  while (t_ < stopAt) {
    if (!planned && halt.load(std::memory_order_relaxed)) return Outcome::Halted;
    // A run halted inside a step goes on with the pieces of it left.
    // A regular step is one piece, solved straight away: it goes through the list only if it
    // splits.
    bool regular = planned;
    planned = false;
    if (e.pieces.empty() && !regular) {
      step_.nextGrid = static_cast<double>(grid_ + 1) * h0;
      const unsigned set = breakpointsSet ? breakpointsSet->load(std::memory_order_acquire) : 0;
      if (t_ + eps >= horizon || set != horizonSet) {
        horizon =
            std::min({tran_.tstop, e.devices.sources->NextCorner(t_ + eps),
                      hooks.BreakpointAfter(t_ + eps), t_ < storeFrom ? tran_.tstart : kInfinity});
        horizonSet = set;
      }
      const double breakpoint = horizon;
      step_.atBreakpoint = breakpoint <= step_.nextGrid + eps;
      step_.target = step_.atBreakpoint ? breakpoint : step_.nextGrid;
      // From one grid point to the next is the grid's step, whatever the rounding of the times;
      // so is the last step, when the stop time is that next grid point.
      const bool gridLength =
          onGrid_ && (!step_.atBreakpoint || (step_.target == tran_.tstop &&
                                              std::abs(step_.target - step_.nextGrid) <= eps));
      step_.h = gridLength ? h0 : step_.target - t_;
      double asked = step_.h;
      hooks.Sync(t_, asked, previousStep_);
      if (shortens(asked, step_.h, eps)) {
        step_.h = asked;
        step_.target = t_ + asked;
        step_.atBreakpoint = false;
      }
      // After a breakpoint the waveform has a corner: the step starts with backward Euler on a
      // fraction of it and goes on with trapezoidal substeps. Only the step's end is a point. A
      // linear circuit's first piece is half as long as the others, so that all have one matrix
      // (1 / piece) to factor; a nonlinear circuit's matrix changes at every iteration anyway.
      const double h = step_.h;
      if (!backwardEuler_) {
        regular = true;
      } else {
        const int parts = kStartParts;
        const bool shared = e.devices.nonlinear.empty();
        const double piece = h / (shared ? 2 * parts - 1 : parts);
        auto start = [&](int i) { return shared ? t_ + piece * (2 * i - 1) : t_ + h * i / parts; };
        for (int i = parts - 1; i >= 0; --i) {
          double from = i == 0 ? t_ : start(i);
          double to = i + 1 == parts ? step_.target : start(i + 1);
          double length = shared && i > 0 ? 2 * piece : piece;
          e.pieces.push_back({from, to, length, to, i == 0, 0});
        }
      }
    }
    double failedAt = 0.0;
    Engine::Advanced advanced = Engine::Advanced::Done;
    if (!regular) {
      advanced = e.Advance(hooks, halt, failedAt, error);
    } else if (!e.GridStep(hooks, step_.target, step_.h)) {
      const Engine::Piece single{t_, step_.target, step_.h, step_.target, false, 0};
      switch (e.SolvePiece(hooks, single, failedAt, error)) {
        case Engine::Solved::Done:
          break;
        case Engine::Solved::Split:
          advanced = e.Advance(hooks, halt, failedAt, error);
          break;
        case Engine::Solved::Failed:
          advanced = Engine::Advanced::Failed;
          break;
      }
    }
    switch (advanced) {
      case Engine::Advanced::Done:
        break;
      case Engine::Advanced::Halted:
        return Outcome::Halted;
      case Engine::Advanced::Failed:
        e.pieces.clear();
        if (error.empty()) error = "Newton iteration did not converge at time " + FormatE(failedAt);
        return Outcome::Failed;
    }
    t_ = step_.target;
    onGrid_ = std::abs(t_ - step_.nextGrid) <= eps;
    if (onGrid_) ++grid_;
    backwardEuler_ = step_.atBreakpoint;
    previousStep_ = step_.h;
    if (!accept(e)) return Outcome::Failed;
    if (!onGrid_ || backwardEuler_ || !e.gridFactors || e.gridH != h0) continue;
    // A linear circuit's regular steps, one after the other: what the loop makes of them, with
    // less to plan and to finish, while nothing but the grid sets the next. A step the host
    // shortens, or one past the limit of solves, goes back to the loop, planned. With a host's
    // hooks, this loop makes their calls in its own body.
    enum class Left { Going, Planned, Irregular, Halted, Failed };  // Going: it has not left
    const double maxSolves = e.maxSolves;
    const std::atomic<unsigned>& setOutside = breakpointsSet ? *breakpointsSet : kNoneSet;
    // What every point of the loop reads, as values of the loop's own: it is a function of its
    // own, which would read the run's locals again after every call it makes.
    struct Steady {
      double h0, eps, horizon;
      unsigned horizonSet;
      const std::atomic<bool>* halt;
      const std::atomic<unsigned>* set;
    };
    auto regularSteps = [&](const auto& calls, const Steady k, const Engine::GridPlan& made)
        __attribute__((noinline)) {
      // The loop's state in locals, which the host's calls cannot reach, so that they need not be
      // read again after every call; the run's and the engine's are written when it leaves.
      auto host = calls;
      const Engine::GridPlan plan = made;
      double t = t_, previous = previousStep_, stored = stored_;
      // (Whole, as every solve adds one: counted as an integer, which a step adds to in place.)
      auto solves = static_cast<long long>(e.solves);
      long long grid = grid_;
      double *x = e.x.get(), *b = e.b.get();
      // The layout of the points, in the loop's own copy: the row of a quiet point reads only
      // the parts its way of storing needs.
      const AcceptedPoint ownLayout = layout;
      auto leave = [&](Left left) {
        t_ = t, previousStep_ = previous, stored_ = stored, grid_ = grid;  // onGrid_ stays, and
        e.solves = static_cast<double>(solves);                            // backwardEuler_
        if (x != e.x.get()) e.x.swap(e.b);
        host.Release();
        return left;
      };
      // One step and its point. A point that quiet says is one of a stretch none of whose points
      // can reach the stop time, the horizon, a limit of the run or the host's (see Quiet) leaves
      // out the checks for those, which the next after the stretch makes again.
      auto step = [&](auto quiet) __attribute__((always_inline)) {
        constexpr bool kChecked = !decltype(quiet)::value;
        if (kChecked && !(t < stopAt)) return Left::Irregular;
        if (k.halt->load(std::memory_order_relaxed)) return Left::Halted;
        const double nextGrid = static_cast<double>(grid + 1) * k.h0;
        // (A horizon at or before t + eps is one before nextGrid + eps.)
        if (k.set->load(std::memory_order_acquire) != k.horizonSet ||
            (kChecked && k.horizon <= nextGrid + k.eps))
          return Left::Irregular;
        double asked = k.h0;
        host.Sync(t, asked, previous);
        const bool shortened = shortens(asked, k.h0, k.eps);
        if (shortened || (kChecked && static_cast<double>(solves) > maxSolves)) {
          step_ = {shortened ? t + asked : nextGrid, nextGrid, shortened ? asked : k.h0, false};
          return Left::Planned;
        }
        e.GridStepOn(host, plan, nextGrid, x, b, solves);
        t = nextGrid;
        ++grid;
        previous = k.h0;
        if (kChecked) {
          if (!acceptWith(host, t, x, stored)) return Left::Failed;
        } else {
          ++stored;
          host.AcceptQuiet(t, x, ownLayout);
        }
        return Left::Going;
      };
      // How many points after this one leave out those checks: a few short of the stop time and
      // the horizon, for the rounding of the times, and all of them stored, as this one was.
      auto quietPoints = [&] {
        if (t < storeFrom) return 0.0;  // (this point was not stored, as the next may not be)
        const double before = std::min(stopAt, horizon - eps) / h0 - static_cast<double>(grid) - 3;
        const double points =
            std::min({before, maxSolves - static_cast<double>(solves), maxPoints - stored,
                      std::floor(maxValues / storedValues) - stored - 1, host.Quiet(), 1e9});
        return points >= 1 ? std::floor(points) : 0.0;
      };
      // The stretch of quiet points ends at this grid index.
      for (long long quietUntil = std::numeric_limits<long long>::min();;) {
        Left left;
        if (grid < quietUntil) {
          left = step(std::true_type{});
        } else {
          left = step(std::false_type{});
          quietUntil = grid + static_cast<long long>(quietPoints());
        }
        if (left != Left::Going) return leave(left);
      }
    };
    Left left;
    const Steady steady{h0, eps, horizon, horizonSet, &halt, &setOutside};
    const Engine::GridPlan plan = e.Plan(true);
    if (const HostCalls* direct = hooks.Direct())
      left = regularSteps(HostLoop(*direct), steady, plan);
    else
      left = regularSteps(ThroughHooks{hooks}, steady, plan);
    switch (left) {
      case Left::Planned:
        planned = true;
        break;
      case Left::Going:  // (never: it is what a step returns that does not leave)
      case Left::Irregular:
        break;
      case Left::Halted:
        return Outcome::Halted;
      case Left::Failed:
        return Outcome::Failed;
    }
  }
  return Outcome::Finished;
}

FactoredStep::FactoredStep(std::shared_ptr<const Circuit> circuit, const TranSpec& tran,
                           Ordering ordering)
    : circuit_(std::move(circuit)) {
  engine_ = std::make_unique<TransientRun::Engine>(*circuit_, tran, ordering, false);
  std::string error;
  if (!engine_->Build(error) || !engine_->devices.nonlinear.empty()) return;
  engine_->Assemble(StepKind{2.0 / tran.Step(), true, false});
  factors_ = std::make_unique<Factors>();
  ok_ = engine_->Factor(error) && engine_->lu.Extract(*factors_);
}

FactoredStep::~FactoredStep() = default;

int FactoredStep::Size() const { return engine_->n; }

void FactoredStep::Solve(double* work) const { factors_->SolveInPlace(work); }

void FactoredStep::SolveWithSolver(double* b) { engine_->lu.Solve(b); }

}  // namespace corvex
