// The circuit's elements as the transient engine sees them: one group per element type, each
// with its matrix entries (Setup), its right-hand side (Load) and what it keeps from an accepted
// solution (Accept) in one place. The engine iterates over the groups.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "circuit.h"

namespace corvex {

class RunHooks;

// The matrix pattern being built: entries (row, column) with a static part g and a part m that
// is scaled by alpha (1/h backward Euler, 2/h trapezoidal, 0 in the operating point). Rows and
// columns of ground drop out.
class PatternBuilder {
 public:
  // The same calls are made three times over: the first pass counts every column's entries, the
  // second places their rows by column, and once the columns are compressed the third adds their
  // values where they belong. A large circuit's entries are never held whole.
  explicit PatternBuilder(int n) : start_(static_cast<size_t>(n) + 1, 0) {}
  // slot, when given, receives the entry's position in the value array once it is built.
  void Add(int row, int col, double g, double m = 0.0, int* slot = nullptr) {
    AddIn(pass_, row, col, g, m, slot);
  }
  // A two-terminal admittance g + alpha m between nodes a and b.
  void Admittance(int a, int b, double g, double m);
  // A branch current k from np to nn: its KCL incidence and its branch voltage.
  void Branch(int np, int nn, int k);
  // Ends the counting pass: the calls made after it place the entries' rows.
  void Place();
  // Ends the placing pass: the pattern, compressed by column; gx and mx, zeros, get the two parts
  // of every entry from the calls made after it, and must stay until Finish.
  void Compress(std::vector<int>& ap, std::vector<int>& ai, std::vector<double>& gx,
                std::vector<double>& mx);
  // Ends the adding pass.
  void Finish();

 private:
  enum class Pass { Counting, Placing, Adding };
  struct Key {
    int row;
    uint32_t call;  // among the calls of a pass that add an entry
  };
  // An entry of a column with many, added after the pass, in the order their sort left them.
  struct Deferred {
    int position;
    double g, m;
  };
  // Add in the given pass, which a caller making several calls reads once.
  void AddIn(Pass pass, int row, int col, double g, double m, int* slot) {
    if (row < 0 || col < 0) return;
    switch (pass) {
      case Pass::Counting:
        ++start_[col + 1];
        return;
      case Pass::Placing:
        if (next_[col] < start_[col + 1]) keys_[next_[col]++] = {row, calls_++};
        return;
      case Pass::Adding: {
        const int at = placed_[calls_++];
        if (at >= 0) {
          (*gx_)[at] += g, (*mx_)[at] += m;
          if (slot) *slot = at;
        } else {
          Deferred& d = deferred_[-1 - at];
          d.g = g, d.m = m;
          if (slot) *slot = d.position;
        }
        return;
      }
    }
  }

  Pass pass_ = Pass::Counting;
  uint32_t calls_ = 0;
  std::vector<uint32_t> start_;    // counts while counting, then where every column starts
  std::vector<uint32_t> next_;     // where the column's next row goes
  std::unique_ptr<Key[]> keys_;    // by column, each in the order of the calls
  std::unique_ptr<int[]> placed_;  // by call: the entry's position, or -1 less its Deferred
  std::vector<Deferred> deferred_;
  std::vector<double>*gx_ = nullptr, *mx_ = nullptr;
};

// How the present solve integrates.
struct StepKind {
  double alpha = 0.0;  // 0 in the operating point
  bool trap = false;   // trapezoidal, else backward Euler
  bool op = false;     // the operating point at time 0
  bool once = false;   // the only solve with its matrix (the operating point's is too)
};

// The present Newton iterate of a nonlinear solve, for the groups to linearise around.
struct NewtonPoint {
  int iteration = 0;  // 0: around the last accepted solution
  const double* trial = nullptr;
  double* ax = nullptr;  // matrix values, the linear part already in
  double* b = nullptr;   // right-hand side, the linear part already in
  bool limited = false;  // set when a group held back its update this iteration
};

// What the capacitors to ground keep from an accepted point, over the span of nodes from the
// first that has one (cg their capacitance by node, 0 for a node without; xg the nodes' voltages,
// i the current kept): a pass over plain arrays, built also for wider vectors. next is the next
// step's right-hand side, which holds the voltages of the point accepted before: their charge is
// the one the current is found from, and the history of a trapezoidal step of this alpha takes
// their place. The widest vectors the processor has are picked when the group is made (not by a
// resolver while the library loads: that runs before a sanitizer's runtime is up). kSame: every
// node of the range has the capacitance cg[0] (a ladder's, a bus's), which then need not be read
// node by node.
template <bool kSame>
[[gnu::always_inline]] inline void AcceptToGroundBody(size_t span, double alpha, double keep,
                                                      const double* __restrict cg,
                                                      const double* __restrict xg,
                                                      double* __restrict i,
                                                      double* __restrict next) {
  const double same = kSame ? cg[0] : 0.0;
  for (size_t k = 0; k < span; ++k) {
    const double c = kSame ? same : cg[k];
    // A node in the range without a capacitor has no charge whatever its voltage (a select, not
    // a branch, so that the loop runs as vector code).
    double was = c != 0.0 ? c * next[k] : 0.0;
    double charge = c * xg[k];
    double now = c != 0.0 ? charge : 0.0;
    double current = alpha * (now - was) - keep * i[k];
    i[k] = current;
    next[k] = (alpha * now + current) + 0.0;  // as added to a cleared slot: -0 gives +0
  }
}

// A span of up to three nodes straight through, before a call to the wider vectors would have set
// up; false, having done nothing, for a wider one.
[[gnu::always_inline]] inline bool AcceptFewToGround(size_t span, double alpha, double keep,
                                                     const double* cg, const double* xg, double* i,
                                                     double* next) {
  // The narrowest first, in this order: a switch may test them in any.
  if (span == 1)
    AcceptToGroundBody<false>(1, alpha, keep, cg, xg, i, next);
  else if (span == 2)
    AcceptToGroundBody<false>(2, alpha, keep, cg, xg, i, next);
  else if (span == 3)
    AcceptToGroundBody<false>(3, alpha, keep, cg, xg, i, next);
  else
    return false;
  return true;
}

// The element types, one group each: what a group is, for the loops over them at every step to
// call its own Load and Accept directly rather than through a virtual call each.
enum class GroupKind { Sources, Capacitors, Inductors, Resistors, Controlled, Diodes };

class DeviceGroup {
 public:
  explicit DeviceGroup(GroupKind kind) : kind_(kind) {}
  virtual ~DeviceGroup() = default;
  GroupKind Kind() const { return kind_; }
  virtual void Setup(PatternBuilder& pattern) = 0;
  // The state a run from initial conditions (uic) starts with; icNode holds the .ic values.
  virtual void StartFromInitialConditions(const std::vector<double>& /*icNode*/) {}
  // Adds the group's right-hand side: sources, and the histories of reactive elements. x is the
  // last accepted solution (before the first, the start of the run). b and x have a spare slot
  // after the unknowns for ground: b's is ignored, x's is 0. prepared: b holds already what
  // Accept put into next, and this is the step it was put there for.
  virtual void Load(const StepKind& /*step*/, const double* /*x*/, double* /*b*/,
                    bool /*prepared*/) const {}
  // Whether Load adds anything to a prepared right-hand side.
  virtual bool LoadsPrepared() const { return true; }
  // The unknowns [first, last) of next that Accept writes whole (see Devices::nextWritten).
  virtual std::pair<int, int> NextWritten() const { return {0, 0}; }
  // Keeps what the next step needs from the accepted solution x. next is the next step's
  // right-hand side, zeros so far but over the range NextWritten names, where it holds the
  // solution accepted before x: a group may put into it, in the same pass, its part for a
  // trapezoidal step of the same alpha, which is what most steps are.
  virtual void Accept(const StepKind& /*step*/, const double* /*x*/, double* /*next*/) {}

  // Nonlinear groups only: Newton's method linearises them at every iteration.
  virtual bool Nonlinear() const { return false; }
  virtual void BeginNewton() {}
  virtual void Linearize(NewtonPoint& /*point*/) {}

 private:
  const GroupKind kind_;
};

// Integrated as a conductance alpha C beside a current source carrying the history. A large
// circuit's capacitors are most of the work of a point besides its solve. Those to ground are
// summed by node, over the range of nodes that have one: a node's charge, found from its voltage,
// and its current are all the next step needs of them, and passes over plain arrays run front to
// back without indexing. The others keep their own voltage and current. (Here, for the loop over
// the accepting groups to make their Accept inline.)
class Capacitors final : public DeviceGroup {
 public:
  using AcceptToGround = void (*)(size_t, double, double, const double*, const double*, double*,
                                  double*);
  explicit Capacitors(const Circuit& c);
  void Setup(PatternBuilder& pattern) override;
  // At its ic, else at the .ic values of its nodes, else at 0.
  void StartFromInitialConditions(const std::vector<double>& icNode) override;
  // Those to ground are in a prepared right-hand side already.
  bool LoadsPrepared() const override { return !floating_.empty(); }
  std::pair<int, int> NextWritten() const override {
    return {first_, first_ + static_cast<int>(groundC_.size())};
  }
  void Load(const StepKind& step, const double* x, double* b, bool prepared) const override;
  [[gnu::always_inline]] void Accept(const StepKind& step, const double* x, double* next) override {
    const double alpha = step.op ? 0.0 : step.alpha;
    const double keep = step.trap ? 1.0 : 0.0;
    if (!started_) [[unlikely]]
      return AcceptFirst(alpha, keep, x, next);
    const size_t span = groundC_.size();
    const double *cg = groundC_.data(), *xg = x + first_;
    double *i = current_.data(), *nextg = next + first_;
    if (!AcceptFewToGround(span, alpha, keep, cg, xg, i, nextg))
      acceptToGround_(span, alpha, keep, cg, xg, i, nextg);
    if (!floating_.empty()) AcceptFloating(alpha, keep, x);
  }

 private:
  // The first point: the charges are those the run started with.
  [[gnu::noinline]] void AcceptFirst(double alpha, double keep, const double* x, double* next);
  [[gnu::noinline]] void AcceptFloating(double alpha, double keep, const double* x);

  const Circuit& c_;
  AcceptToGround acceptToGround_ = nullptr;
  // To ground, by node from first_: capacitance, the charge the run starts with, and the current
  // at the last accepted point. After the first point a node's charge is its capacitance times
  // its voltage there.
  int first_ = 0;
  std::vector<double> groundC_, startCharge_, current_;
  bool started_ = false;
  // Between two nodes: the netlist's capacitor, terminals, value, and voltage and current at the
  // last accepted point.
  std::vector<size_t> floating_;
  std::vector<int> n1_, n2_;
  std::vector<double> value_;
  std::vector<double> v_, i_;
};

// The independent sources, whose values are evaluated once per time point.
class Sources : public DeviceGroup {
 public:
  // A source's value goes into the right-hand side at the source's branch (a voltage source) or
  // out of one node and into another (a current source, which flows from np to nn through it).
  struct Voltage {
    const double* value;
    int branch;
  };
  struct Current {
    const double* value;
    int from, to;
  };
  // A value that changes with the time.
  struct Varying {
    const Source* source;
    double* value;
    size_t index;  // of the source in the circuit's list
  };
  // What evaluating and loading the sources goes through, as plain pointers: a loop that
  // evaluates them at every point keeps a copy in its own locals, which the host's calls it makes
  // cannot reach, and so need not read them again after every call.
  struct Table {
    const Varying *waves, *wavesEnd;          // the sources whose value is not DC: by waveform,
    const Varying *externals, *externalsEnd;  // and those the host gives
    const Voltage *voltage, *voltageEnd;
    const Current *current, *currentEnd;
    double tstep, tstop;
    // The values at time t; Hooks gives External (see RunHooks), inline where it can be.
    template <class Hooks>
    void Evaluate(Hooks& hooks, double t) const;
    // Those of the waveforms alone.
    void EvaluateWaves(double t) const;
    // Adds the values into the right-hand side b.
    void Load(double* b) const;
  };

  Sources(const Circuit& c, double tstep, double tstop);
  Sources(const Sources&) = delete;  // the tables point into it
  Sources& operator=(const Sources&) = delete;
  void Setup(PatternBuilder& pattern) override;
  // (Their Load is the table's, which the engine makes first at every step.)
  Table View() const;
  // The values at time t, through the table.
  template <class Hooks>
  void Evaluate(Hooks& hooks, double t) {
    View().Evaluate(hooks, t);
  }
  // The first waveform corner after t, or +infinity.
  double NextCorner(double t);

 private:
  const Circuit& c_;
  const double tstep_, tstop_;
  std::vector<double> values_;
  std::vector<Voltage> voltage_;  // in pairs, the last one padded
  std::vector<Current> current_;
  std::vector<Varying> waves_, externals_;
  double knownFrom_ = kNever, knownNext_ = 0.0;  // the last answer and the time it was for
  static constexpr double kNever = std::numeric_limits<double>::infinity();
  static constexpr double kNothing = 0.0;
};

// Every element type of the circuit, sources first: the order in which their right-hand sides
// are summed.
struct Devices {
  Devices(const Circuit& c, double tstep, double tstop);
  Sources* sources = nullptr;  // owned by groups
  std::vector<std::unique_ptr<DeviceGroup>> groups;
  // Those of the groups besides the sources that add to the right-hand side (to a prepared one),
  // after the sources; those that keep state from an accepted solution, and are nonlinear.
  std::vector<DeviceGroup*> loading, loadingPrepared, accepting, nonlinear;
  bool anyLoading = false, anyLoadingPrepared = false;  // whether those lists have any
  // The range of the next right-hand side that the first of accepting writes whole rather than
  // adds to, reading the previous solution from it first: the rest is cleared for the groups.
  std::pair<int, int> nextWritten{0, 0};

  // The Load of every group of loading (prepared false) or of loadingPrepared, in that order.
  [[gnu::always_inline]] void Load(const StepKind& step, const double* x, double* b,
                                   bool prepared) const {
    if (prepared ? anyLoadingPrepared : anyLoading)
      LoadGroups(prepared ? loadingPrepared : loading, step, x, b, prepared);
  }
  // The Accept of every group of accepting, in that order: the capacitors' inline.
  [[gnu::always_inline]] void Accept(const StepKind& step, const double* x, double* next) const {
    for (DeviceGroup* group : accepting)
      if (group->Kind() == GroupKind::Capacitors)
        static_cast<Capacitors*>(group)->Accept(step, x, next);
      else
        AcceptOther(group, step, x, next);
  }

 private:
  static void AcceptOther(DeviceGroup* group, const StepKind& step, const double* x, double* next);
  static void LoadGroups(const std::vector<DeviceGroup*>& groups, const StepKind& step,
                         const double* x, double* b, bool prepared);
};

// The value of a source waveform at time t (PULSE defaults resolved against tstep and tstop).
double WaveValue(const Waveform& wave, double t, double tstep, double tstop);
// The first corner of the waveform after t, or +infinity.
double NextCorner(const Waveform& wave, double t, double tstep, double tstop);
// About how many corners the sources have before tstop: each is a step of a run's own, stored or
// not, so a fast pulse over a long run costs steps that its points do not show.
double CornersBefore(const std::vector<Source>& sources, double tstep, double tstop);

template <class Hooks>
[[gnu::always_inline]] inline void Sources::Table::Evaluate(Hooks& hooks, double t) const {
  EvaluateWaves(t);
  // A single one, the usual case, straight through: a loop around the host's call keeps its state
  // in registers the call must not clobber, saved and restored around it.
  // A host's hooks take the source's place in the list too, which they would find from it.
  auto external = [&](const Varying& e) {
    if constexpr (requires { hooks.External(*e.source, e.index, t); })
      return hooks.External(*e.source, e.index, t);
    else
      return hooks.External(*e.source, t);
  };
  if (externalsEnd - externals == 1)
    *externals->value = external(*externals);
  else
    for (const Varying* e = externals; e != externalsEnd; ++e) *e->value = external(*e);
}

[[gnu::always_inline]] inline void Sources::Table::EvaluateWaves(double t) const {
  for (const Varying* w = waves; w != wavesEnd; ++w)
    *w->value = WaveValue(w->source->wave, t, tstep, tstop);
}

[[gnu::always_inline]] inline void Sources::Table::Load(double* b) const {
  for (const Voltage* v = voltage; v != voltageEnd; v += 2) {  // in pairs (see Sources)
    b[v[0].branch] += *v[0].value;
    b[v[1].branch] += *v[1].value;
  }
  for (const Current* i = current; i != currentEnd; ++i) {
    b[i->from] -= *i->value;
    b[i->to] += *i->value;
  }
}

[[gnu::always_inline]] inline Sources::Table Sources::View() const {
  auto end = [](const auto& v) { return v.data() + v.size(); };
  return {waves_.data(), end(waves_),     externals_.data(), end(externals_), voltage_.data(),
          end(voltage_), current_.data(), end(current_),     tstep_,          tstop_};
}

}  // namespace corvex
