// The solve schedule: a factorization's triangular solves as one list of row operations, in
// lanes that run side by side (see Factors in sparse.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "schedule.h"
#include "sparse.h"

namespace corvex {

bool Factors::From(const Triangular& t, Factors& out) {
  Plan plan;
  if (!Build(t, plan)) return false;
  out.Fill(plan, t);
  return true;
}

// ---- The row operations ---------------------------------------------------------------------

namespace {

int AsideSlot(int n, int i) { return 2 * n + 3 + i; }

// Slots of the work array, for n unknowns: b, then the answer in its place, a slot the solve
// leaves alone (the caller's), forward values in pivot order, a slot that stays 0, one that
// padding writes, and room for the start values set aside.
struct Slots {
  int n;
  const std::vector<int>& q;  // the unknown of b at each pivot
  int Final(int k) const { return q[k]; }
  int Forward(int k) const { return n + 1 + k; }
  int Zero() const { return 2 * n + 1; }
  int Sink() const { return 2 * n + 2; }
  int Aside(int i) const { return AsideSlot(n, i); }
};

// An entry an operation subtracts: the operation that computes its unknown, and where its value
// comes from (see Factors::Plan).
struct Dependency {
  int op;
  int from;
};

// The operations of a solve and what each waits for. Operation k computes unknown k forward
// (through L and F), operation n + k its final value (through U, whose rows are divided by their
// pivots). A final value starts from the forward one: every operation's successors are its
// column's other rows and, forward, its final value.
struct OpGraph {
  int n = 0, ops = 0;
  // Every operation's entries, deps[start[v], start[v + 1]), by the operation that computes their
  // unknown, ascending: L's columns come before F's, and both are in column order.
  std::vector<int> start;
  std::vector<Dependency> deps;
  // Every operation's successors, succ[after[v], after[v + 1]), ascending.
  std::vector<int> after, succ;
  // The longest chain from every operation to the end of the solve, and the longest of all.
  std::vector<int> height;
  int tallest = 0;
  int Waits(int v) const { return start[v + 1] - start[v] + (v >= n ? 1 : 0); }
};

// Stage 1: the entries of every operation, and the place of every column's pivot among the
// factors' values.
void CollectDependencies(const Factors::Triangular& f, OpGraph& g, std::vector<int>& pivot) {
  const int n = f.n, ops = 2 * n;
  const int *lp = f.lp.data(), *li = f.li.data(), *fp = f.fp.data(), *fi = f.fi.data();
  const int *up = f.up.data(), *ui = f.ui.data();
  g.n = n, g.ops = ops;
  g.start.assign(ops + 1, 0), g.after.assign(ops + 1, 0);
  pivot.assign(n, -1);
  const int fFrom = lp[n], uFrom = fFrom + fp[n];
  for (int k = 0; k < n; ++k) {
    int below = 0, above = 0;
    for (int t = lp[k]; t < lp[k + 1]; ++t)
      if (li[t] != k) ++g.start[li[t] + 1], ++below;
    for (int t = fp[k]; t < fp[k + 1]; ++t)
      if (fi[t] != k) ++g.start[fi[t] + 1], ++above;
    for (int t = up[k]; t < up[k + 1]; ++t)
      if (ui[t] != k)
        ++g.start[n + ui[t] + 1], ++above;
      else
        pivot[k] = uFrom + t;
    g.after[k + 1] = below + 1, g.after[n + k + 1] = above;
  }
  for (int v = 0; v < ops; ++v) g.start[v + 1] += g.start[v], g.after[v + 1] += g.after[v];
  g.deps.resize(static_cast<size_t>(g.start[ops]));
  std::vector<int> fillAt(g.start.begin(), g.start.end() - 1);
  for (int k = 0; k < n; ++k)
    for (int t = lp[k]; t < lp[k + 1]; ++t)
      if (li[t] != k) g.deps[fillAt[li[t]]++] = {k, t};
  for (int k = 0; k < n; ++k)
    for (int t = fp[k]; t < fp[k + 1]; ++t)
      if (fi[t] != k) g.deps[fillAt[fi[t]]++] = {n + k, fFrom + t};
  for (int k = 0; k < n; ++k)
    for (int t = up[k]; t < up[k + 1]; ++t)
      if (ui[t] != k) g.deps[fillAt[n + ui[t]]++] = {n + k, uFrom + t};
}

// Stage 2: every operation's height, found from those nothing waits for back to those that wait
// for nothing: an operation's is known once its successors' are. False when operations wait on
// each other in a circle, which would never be scheduled.
bool FindHeights(OpGraph& g) {
  const int ops = g.ops, n = g.n;
  std::vector<int> left(ops), order(ops);
  for (int v = 0; v < ops; ++v) left[v] = g.after[v + 1] - g.after[v];
  g.height.assign(ops, 1);
  g.tallest = 0;
  int found = 0;
  for (int v = 0; v < ops; ++v)
    if (left[v] == 0) order[found++] = v;
  auto reach = [&](int d, int h) {
    g.height[d] = std::max(g.height[d], h);
    if (--left[d] == 0) order[found++] = d;
  };
  for (int i = 0; i < found; ++i) {
    const int v = order[i], h = g.height[v] + 1;
    g.tallest = std::max(g.tallest, g.height[v]);
    for (int t = g.start[v]; t < g.start[v + 1]; ++t) reach(g.deps[t].op, h);
    if (v >= n) reach(v - n, h);
  }
  return found == ops;
}

// Stage 3: the successors of every operation, ascending.
void ListSuccessors(OpGraph& g) {
  g.succ.resize(static_cast<size_t>(g.after[g.ops]));
  std::vector<int> fillAt(g.after.begin(), g.after.end() - 1);
  for (int v = 0; v < g.ops; ++v) {
    for (int t = g.start[v]; t < g.start[v + 1]; ++t) g.succ[fillAt[g.deps[t].op]++] = v;
    if (v >= g.n) g.succ[fillAt[v - g.n]++] = v;
  }
}

// Stage 4: as many lanes as the solve has independent chains, up to four.
int ChooseLanes(const OpGraph& g) {
  const double width = g.tallest > 0 ? static_cast<double>(g.ops) / g.tallest : 1.0;
  return width >= 3.2 ? 4 : width >= 1.6 ? 2 : 1;
}

// Stage 5: lockstep list scheduling. Every step gives each lane an operation whose dependencies
// all lie in earlier steps, preferring one that uses the value the lane found last (it then comes
// from a register), else the one with the longest chain behind it. Returns the operations, lanes
// per step, -1 for padding.
std::vector<int> ScheduleLanes(const OpGraph& g, int lanes) {
  const int ops = g.ops;
  std::vector<int> schedule(static_cast<size_t>(ops + lanes));
  size_t scheduled = 0;
  // Available operations by height, each height a stack linked through below. An operation
  // waits for wait[v] others, is available at 0 and taken at -1.
  std::vector<int> wait(ops), stacks(static_cast<size_t>(g.tallest) + 1, -1), below(ops);
  for (int v = 0; v < ops; ++v) wait[v] = g.Waits(v);
  const int *const tall = g.height.data(), *const next = g.succ.data(),
                   *const after = g.after.data();
  int top = -1;
  auto offer = [&](int v) {
    below[v] = stacks[tall[v]];
    stacks[tall[v]] = v;
    top = std::max(top, tall[v]);
  };
  for (int v = 0; v < ops; ++v)
    if (wait[v] == 0) offer(v);
  int lastInLane[4] = {-1, -1, -1, -1};
  for (int placed = 0; placed < ops;) {
    if (scheduled + lanes > schedule.size()) schedule.resize(2 * schedule.size());
    int* step = schedule.data() + scheduled;
    for (int l = 0; l < lanes; ++l) {
      int pick = -1, pickHeight = 0;
      if (const int u = lastInLane[l]; u >= 0)
        for (int t = after[u]; t < after[u + 1]; ++t) {
          const int s = next[t];
          if (wait[s] == 0 && tall[s] > pickHeight) pick = s, pickHeight = tall[s];
        }
      while (pick < 0 && top >= 0) {
        const int v = stacks[top];
        if (v < 0) {
          --top;
          continue;
        }
        stacks[top] = below[v];
        if (wait[v] == 0) pick = v;
      }
      if (pick >= 0) wait[pick] = -1, ++placed;
      step[l] = lastInLane[l] = pick;
    }
    for (int l = 0; l < lanes; ++l)
      if (const int v = step[l]; v >= 0)
        for (int t = after[v]; t < after[v + 1]; ++t)
          if (--wait[next[t]] == 0) offer(next[t]);
    scheduled += static_cast<size_t>(lanes);
  }
  schedule.resize(scheduled);
  return schedule;
}

// Stage 6: the answers take the place of b. A start value whose slot takes its answer before it
// is read (a block solved after the one of that unknown) is set aside first: within one block
// every forward value comes before the answers.
std::vector<int> ValuesSetAside(const std::vector<int>& schedule, const Factors::Triangular& f,
                                const Slots& slots) {
  const int n = f.n;
  std::vector<int> readAt(n, 0), writtenAt(n, 0), aside;
  for (size_t s = 0; s < schedule.size(); ++s) {
    const int v = schedule[s];
    if (v >= 0 && v < n) readAt[f.p[v]] = static_cast<int>(s);
    if (v >= n) writtenAt[slots.Final(v - n)] = static_cast<int>(s);
  }
  for (int i = 0; i < n; ++i)
    if (readAt[i] > writtenAt[i]) aside.push_back(i);
  return aside;
}

// Stage 7: every operation's entries but the one its lane carries in a register, and the runs of
// steps with and without entries.
void PlaceEntries(const OpGraph& g, const Slots& slots, Factors::Plan& plan) {
  const std::vector<int>& schedule = plan.unknown;
  const size_t scheduled = schedule.size(), lanes = static_cast<size_t>(plan.lanes);
  const int n = g.n;
  plan.carry.assign(scheduled, -1);
  plan.ends.resize(scheduled);
  plan.entry.reserve(g.deps.size());
  plan.slot.reserve(g.deps.size());
  for (size_t s = 0; s < scheduled; ++s) {
    const int v = schedule[s];
    const int previous = v >= 0 && s >= lanes ? schedule[s - lanes] : -1;
    for (int t = v < 0 ? 0 : g.start[v], end = v < 0 ? 0 : g.start[v + 1]; t < end; ++t) {
      const Dependency d = g.deps[t];
      if (d.op == previous) {
        plan.carry[s] = d.from;
      } else {
        plan.slot.push_back(d.op < n ? slots.Forward(d.op) : slots.Final(d.op - n));
        plan.entry.push_back(d.from);
      }
    }
    plan.ends[s] = static_cast<int>(plan.entry.size());
  }
  std::vector<int>& runs = plan.runs;
  for (size_t s = 0, before = 0; s < scheduled; s += lanes) {
    const size_t end = static_cast<size_t>(plan.ends[s + lanes - 1]);
    const int sign = end == before ? -1 : 1;
    if (runs.empty() || (runs.back() > 0) != (sign > 0)) runs.push_back(0);
    runs.back() += sign;
    before = end;
  }
}

}  // namespace

bool Factors::Build(const Triangular& f, Plan& plan) {
  plan.n = f.n;
  plan.lanes = 1;
  plan.factorEntries = 0;
  for (std::vector<int>* v : {&plan.unknown, &plan.carry, &plan.pivot, &plan.ends, &plan.runs,
                              &plan.aside, &plan.entry, &plan.slot})
    v->clear();
  if (f.n == 0) return true;
  const Slots slots{f.n, f.q};
  OpGraph g;
  CollectDependencies(f, g, plan.pivot);
  plan.factorEntries = g.deps.size() + static_cast<size_t>(f.n);
  if (!FindHeights(g)) return false;
  ListSuccessors(g);
  plan.lanes = ChooseLanes(g);
  plan.unknown = ScheduleLanes(g, plan.lanes);
  plan.aside = ValuesSetAside(plan.unknown, f, slots);
  PlaceEntries(g, slots, plan);
  return true;
}

namespace {

bool HardwareFma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}

}  // namespace

void Factors::Fill(const Plan& plan, const Triangular& t) {
  const int n = plan.n;
  n_ = n;
  lanes_ = plan.lanes;
  static const bool hardware = HardwareFma();
  hardwareFma_ = hardware;
  factorEntries_ = plan.factorEntries;
  ends_ = plan.ends, runs_ = plan.runs, aside_ = plan.aside;
  work_.clear();
  const Slots slots{n, t.q};
  std::vector<char> aside(n, 0);
  for (int i : aside_) aside[i] = 1;
  const double* x = t.values.data();
  const size_t size = plan.unknown.size();
  ops_.resize(size);
  entries_.resize(plan.entry.size());
  Op* op = ops_.data();
  Entry* entry = entries_.data();
  const int *from = plan.entry.data(), *slot = plan.slot.data(), *p = t.p.data();
  for (size_t s = 0, e = 0; s < size; ++s) {
    const int v = plan.unknown[s], carry = plan.carry[s];
    const size_t end = static_cast<size_t>(ends_[s]);
    if (v < 0) {  // padding
      op[s] = {slots.Zero(), slots.Sink(), 0.0, 0.0};
    } else if (v < n) {
      const int src = aside[p[v]] ? slots.Aside(p[v]) : p[v];
      op[s] = {src, slots.Forward(v), 1.0 / t.rs[v], carry < 0 ? 0.0 : x[carry]};
      for (; e < end; ++e) entry[e] = {x[from[e]], slot[e]};
    } else {
      const int k = v - n, pivot = plan.pivot[k];
      const double scale = pivot < 0 ? 0.0 : 1.0 / x[pivot];  // U's row k is divided by it
      op[s] = {slots.Forward(k), slots.Final(k), scale, carry < 0 ? 0.0 : x[carry] * scale};
      for (; e < end; ++e) entry[e] = {x[from[e]] * scale, slot[e]};
    }
  }
}

namespace {

// Every product of an operation is added in a fused multiply-add, rounded once, on every
// machine: in the processor's instruction where it has one, else in the C library's fma, which
// rounds the same (this file is built without contraction, which would fuse only where the
// compiler chose), so that every machine gets the same answers.
[[gnu::always_inline]] inline double Start(const Factors::Op& op, double last, const double* work) {
  return __builtin_fma(-op.carry, last, work[op.src] * op.mult);
}

// The steps in runs: a run of steps with entries, or (a negative count) of steps without any,
// which then need no look at the entries nor at their ends.
template <int kLanes>
[[gnu::always_inline]] inline void RunOps(const Factors::Op* op, const int* end,
                                          const std::vector<int>& runs,
                                          const Factors::Entry* entries, double* work) {
  double last0 = 0.0, last1 = 0.0, last2 = 0.0, last3 = 0.0;
  int t = 0;
  auto lane = [&](const Factors::Op& o, int oEnd, double& last) {
    double sum = Start(o, last, work);
    for (; t < oEnd; ++t) sum = __builtin_fma(-entries[t].value, work[entries[t].slot], sum);
    work[o.dst] = last = sum;
  };
  auto bare = [&](const Factors::Op& o, double& last) {
    work[o.dst] = last = Start(o, last, work);
  };
  for (const int run : runs) {
    if (run > 0) {
      for (int s = 0; s < run; ++s, op += kLanes, end += kLanes) {
        lane(op[0], end[0], last0);
        if constexpr (kLanes > 1) lane(op[1], end[1], last1);
        if constexpr (kLanes > 2) lane(op[2], end[2], last2), lane(op[3], end[3], last3);
      }
    } else {
      for (int s = 0; s < -run; ++s, op += kLanes) {
        bare(op[0], last0);
        if constexpr (kLanes > 1) bare(op[1], last1);
        if constexpr (kLanes > 2) bare(op[2], last2), bare(op[3], last3);
      }
      end += static_cast<ptrdiff_t>(-run) * kLanes;
    }
  }
}

// The same two ways: with the processor's fused multiply-add, and with the library's.
template <int kLanes>
[[gnu::target("fma")]] void RunFma(const Factors::Op* op, const int* end,
                                   const std::vector<int>& runs, const Factors::Entry* e,
                                   double* w) {
  RunOps<kLanes>(op, end, runs, e, w);
}
template <int kLanes>
void RunLibraryFma(const Factors::Op* op, const int* end, const std::vector<int>& runs,
                   const Factors::Entry* e, double* w) {
  RunOps<kLanes>(op, end, runs, e, w);
}

}  // namespace

void Factors::Run(double* work) const {
  const bool hardware = hardwareFma_;
  for (int i : aside_) work[AsideSlot(n_, i)] = work[i];
  const Op* op = ops_.data();
  const int* end = ends_.data();
  const Entry* e = entries_.data();
  switch (lanes_ * 2 + (hardware ? 1 : 0)) {
    case 2:
      RunLibraryFma<1>(op, end, runs_, e, work);
      break;
    case 3:
      RunFma<1>(op, end, runs_, e, work);
      break;
    case 4:
      RunLibraryFma<2>(op, end, runs_, e, work);
      break;
    case 5:
      RunFma<2>(op, end, runs_, e, work);
      break;
    case 8:
      RunLibraryFma<4>(op, end, runs_, e, work);
      break;
    case 9:
      RunFma<4>(op, end, runs_, e, work);
      break;
  }
}

void Factors::Solve(double* b) const {
  if (n_ == 0) return;
  if (work_.empty()) work_.assign(WorkSize(n_), 0.0);  // a run never needs it
  double* work = work_.data();
  const size_t bytes = static_cast<size_t>(n_) * sizeof(double);
  std::memcpy(work, b, bytes);
  Run(work);
  std::memcpy(b, work, bytes);
}

void Factors::SolveInPlace(double* work) const {
  if (n_ != 0) Run(work);
}

}  // namespace corvex
