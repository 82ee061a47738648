// Transient analysis: modified nodal analysis, trapezoidal integration (backward Euler on the
// first step and after breakpoints), Newton iteration for diodes, a sparse direct solver. The
// elements live in devices.h, the solver in sparse.h.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "circuit.h"
#include "netlist.h"
#include "sparse.h"

namespace corvex {

// An accepted point: its time and the solution, of which a stored point holds the first nodes
// unknowns and then those listed in currents, in VectorNames() order after the time; unknowns
// lists them all in that order, and leading says they are the first of the solution.
struct AcceptedPoint {
  double time;
  const double* x;
  size_t nodes;
  std::span<const int> currents;
  std::span<const int> unknowns;
  bool leading;
};

class HostCalls;

// What a run asks of the one that drives it; called on the run's thread, without locks held.
class RunHooks {
 public:
  virtual ~RunHooks() = default;
  // The present value of an EXTERNAL source at time t.
  virtual double External(const Source& source, double t) = 0;
  // May shorten the proposed step h, which would take the run from t to t + h.
  virtual void Sync(double t, double& h, double previousStep) = 0;
  // The first breakpoint set from outside the circuit that lies after t, or +infinity.
  virtual double BreakpointAfter(double t) = 0;
  // Counts the breakpoints set from outside so far (null: none are ever set). While it stays, an
  // answer of BreakpointAfter holds for every later t before it, so a run need not ask again.
  virtual const std::atomic<unsigned>* BreakpointsSet() const { return nullptr; }
  // A point to store.
  virtual void Accept(const AcceptedPoint& point) = 0;
  // A point before the start time, which is not stored: the run has got to time t.
  virtual void Pass(double /*t*/) {}
  // External, Sync, Accept and Pass as inline calls, if they are those of a host (see
  // host_calls.h): the run's loop then makes them in its own body.
  virtual const HostCalls* Direct() const { return nullptr; }
};

// The fuzzing build keeps runs short; elsewhere a run may take as long as it needs (and a halt
// stops it).
#ifdef CORVEX_MAX_SOLVES
constexpr double kMaxSolves = CORVEX_MAX_SOLVES;
#else
constexpr double kMaxSolves = std::numeric_limits<double>::infinity();
#endif

// How much one run may store; breakpoints can add points to the count checked before it starts.
struct RunLimits {
  double points = kMaxPoints;
  double values = kMaxStoredValues;
  double solves = kMaxSolves;  // linear solves and Newton iterations, stored points or not
};

// How a run computes: with the accelerations (the default), or, with plain set, with each
// one's reference path: the solver's minimum-fill ordering and its own solve instead of the
// shallow ordering and the solve schedule, a fresh factorization instead of one in a kept pivot
// order, and the hooks' virtual calls instead of a host's calls inline in the run's loop. The
// answers agree within the bound kPlainBound states.
struct RunOptions {
  bool plain = false;
};
// How far a value of a plain run may lie from the fast run's, as a fraction of the largest
// magnitude of its vector: the elimination orders round differently (a linear circuit's answers
// drift apart by about 1e-11 of that over 300,000 steps), and Newton's method may stop at
// another iterate within its tolerance (1e-6 of the value). Values below the smallest normal
// double (a ladder's far end) may differ too. The times of the points are the same.
constexpr double kPlainBound = 1e-7;

class FactoredStep;

class TransientRun {
 public:
  // The circuit must have passed ParseDeck's checks and tran CheckTran's.
  TransientRun(std::shared_ptr<const Circuit> circuit, const TranSpec& tran, RunLimits limits = {},
               RunOptions options = {});
  ~TransientRun();
  TransientRun(const TransientRun&) = delete;
  TransientRun& operator=(const TransientRun&) = delete;

  // time, v(node) for every netlist node, i(name) for every voltage source.
  const std::vector<std::string>& VectorNames() const { return names_; }
  const TranSpec& Tran() const { return tran_; }
  const Circuit& Circ() const { return *circuit_; }
  double Time() const { return at_.t; }
  bool Started() const { return started_; }
  // Points a full run stores (breakpoints and shortened steps may add a few).
  size_t ExpectedPoints() const;
  // How its points lie in the solution, each stored as VectorNames lists them (time and x unset).
  AcceptedPoint PointLayout() const {
    return {0.0, nullptr, storedNodes_, branchColumns_, storedUnknowns_, storedLeading_};
  }

  enum class Outcome { Finished, Halted, Failed };
  // Computes points until the stop time, until halt is set (checked after every point and
  // between the pieces of a step that Newton's method split) or until an error, which is then in
  // error. A halted run continues where it stopped, inside a step if need be.
  Outcome Continue(RunHooks& hooks, const std::atomic<bool>& halt, std::string& error);

 private:
  friend class FactoredStep;
  struct Engine;
  // The first point, at time 0, from the operating point or the initial conditions.
  bool Start(RunHooks& hooks, std::string& error);
  // Where the run is: the last point reached and how the steps go on from it.
  struct Position {
    double t = 0.0;
    long long grid = 0;  // index of the last grid point reached (multiples of the step)
    bool onGrid = true;  // the last point is that grid point
    bool backwardEuler = true;
    double previousStep = 0.0;
    double stored = 0;  // points handed to Accept
    // The first breakpoint after t, of every kind, and the count of those set from outside it
    // was found with (see RunHooks::BreakpointsSet).
    double horizon = 0.0;
    unsigned horizonSet = 0;
  };
  struct Step {
    double target = 0.0, nextGrid = 0.0, h = 0.0;
    bool atBreakpoint = false;
  };
  template <class Make>
  Outcome Steps(const Make& make, RunHooks& hooks, const std::atomic<bool>& halt,
                std::string& error);
  template <class Calls>
  bool Plan(Calls& calls, RunHooks& hooks, Position& at, Step& step, unsigned set, bool& regular);
  double Horizon(RunHooks& hooks, double t);
  template <class Calls>
  bool Hand(Calls& calls, Position& at, const AcceptedPoint& layout, std::string& error);

  std::shared_ptr<const Circuit> circuit_;
  TranSpec tran_;
  RunLimits limits_;
  RunOptions options_;
  const double h0_;   // the grid's step
  const double eps_;  // times closer than this count as the same (above the rounding of the time)
  // Points before the first of these are not stored; the run ends at the second.
  const double storeFrom_, stopAt_;
  std::vector<std::string> names_;
  double storedValues_ = 0;          // values of a stored point
  double storeLimit_ = 0;            // points the limits allow
  std::vector<int> branchColumns_;   // the unknowns of the voltage sources' currents, in row order
  std::vector<int> storedUnknowns_;  // the nodes' and then those
  size_t storedNodes_ = 0;
  bool storedLeading_ = true;  // they are the first unknowns, in order
  std::unique_ptr<Engine> engine_;
  bool started_ = false;
  Position at_;
  Step step_;  // the step in progress
  const std::atomic<unsigned>* breakpointsSet_ = nullptr;
};

// For benchmarks: the matrix of a linear run's regular step (trapezoidal over the time step),
// factored as the run factors it, to time the triangular solves alone.
class FactoredStep {
 public:
  // The circuit must be linear and have passed ParseDeck's checks.
  FactoredStep(std::shared_ptr<const Circuit> circuit, const TranSpec& tran,
               Ordering ordering = Ordering::Shallow);
  ~FactoredStep();
  bool Ok() const { return ok_; }
  int Size() const;
  // The pair of triangular solves a run makes at every point, as it makes them: b in place in
  // the first Size() of Factors::WorkSize(Size()) doubles.
  void Solve(double* work) const;
  // The same through the sparse solver's own solve, b in place.
  void SolveWithSolver(double* b);
  const Factors& Factored() const { return *factors_; }

 private:
  std::shared_ptr<const Circuit> circuit_;
  std::unique_ptr<TransientRun::Engine> engine_;
  std::unique_ptr<Factors> factors_;
  bool ok_ = false;
};

}  // namespace corvex
