// The schedule of a factorization's row operations against a plain reference builder: the same
// operations in the same order, with the same slots, carries, entries, runs and set-aside start
// values, to the last bit, on factors of many shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sparse.h"

namespace corvex {
namespace {

using Op = Factors::Op;
using Entry = Factors::Entry;
using Triangular = Factors::Triangular;

// The schedule as a straightforward builder makes it: every operation's entries in compressed
// rows, its successors, the longest chain behind each, then lockstep list scheduling that
// prefers the successor of the lane's last operation, else the tallest available one.
struct Reference {
  bool ok = false;
  int lanes = 1;
  std::vector<Op> ops;
  std::vector<int> ends, runs, aside;
  std::vector<Entry> entries;
};

Reference Schedule(const Triangular& f) {
  Reference r;
  const int n = f.n;
  if (n == 0) {
    r.ok = true;
    return r;
  }
  const int lnz = f.lp[n], nzoff = f.fp[n];
  auto forward = [&](int k) { return n + 1 + k; };
  auto final = [&](int k) { return f.q[k]; };
  const int zero = 2 * n + 1, sink = 2 * n + 2;
  auto asideSlot = [&](int i) { return 2 * n + 3 + i; };
  struct Dep {
    int op, slot, from;
  };
  const int ops = 2 * n;
  std::vector<std::vector<Dep>> deps(ops);
  for (int k = 0; k < n; ++k)
    for (int t = f.lp[k]; t < f.lp[k + 1]; ++t)
      if (f.li[t] != k) deps[f.li[t]].push_back({k, forward(k), t});
  for (int k = 0; k < n; ++k)
    for (int t = f.fp[k]; t < f.fp[k + 1]; ++t)
      if (f.fi[t] != k) deps[f.fi[t]].push_back({n + k, final(k), lnz + t});
  for (int k = 0; k < n; ++k)
    for (int t = f.up[k]; t < f.up[k + 1]; ++t)
      if (f.ui[t] != k) deps[n + f.ui[t]].push_back({n + k, final(k), lnz + nzoff + t});
  std::vector<std::vector<int>> succ(ops);
  std::vector<int> waiting(ops);
  for (int v = 0; v < ops; ++v) {
    for (const Dep& d : deps[v]) succ[d.op].push_back(v);
    if (v >= n) succ[v - n].push_back(v);
    waiting[v] = static_cast<int>(deps[v].size()) + (v >= n ? 1 : 0);
  }
  // Heights by repeated relaxation in a topological order found with a stack.
  std::vector<int> left = waiting, topological, ready;
  for (int v = 0; v < ops; ++v)
    if (left[v] == 0) ready.push_back(v);
  while (!ready.empty()) {
    const int v = ready.back();
    ready.pop_back();
    topological.push_back(v);
    for (int s : succ[v])
      if (--left[s] == 0) ready.push_back(s);
  }
  if (static_cast<int>(topological.size()) != ops) return r;
  std::vector<int> height(ops, 1);
  int tallest = 0;
  for (auto it = topological.rbegin(); it != topological.rend(); ++it) {
    for (int s : succ[*it]) height[*it] = std::max(height[*it], height[s] + 1);
    tallest = std::max(tallest, height[*it]);
  }
  const double width = static_cast<double>(ops) / tallest;
  r.lanes = width >= 3.2 ? 4 : width >= 1.6 ? 2 : 1;
  std::vector<std::vector<int>> stacks(tallest + 1);
  std::vector<bool> taken(ops, false), available(ops, false);
  int top = -1;
  auto offer = [&](int v) {
    available[v] = true;
    stacks[height[v]].push_back(v);
    top = std::max(top, height[v]);
  };
  for (int v = 0; v < ops; ++v)
    if (waiting[v] == 0) offer(v);
  std::vector<int> schedule, last(r.lanes, -1);
  for (int placed = 0; placed < ops;) {
    std::vector<int> step;
    for (int l = 0; l < r.lanes; ++l) {
      int pick = -1;
      if (last[l] >= 0)
        for (int s : succ[last[l]])
          if (available[s] && !taken[s] && (pick < 0 || height[s] > height[pick])) pick = s;
      while (pick < 0 && top >= 0) {
        if (stacks[top].empty()) {
          --top;
          continue;
        }
        const int v = stacks[top].back();
        stacks[top].pop_back();
        if (!taken[v]) pick = v;
      }
      if (pick >= 0) taken[pick] = true, ++placed;
      step.push_back(last[l] = pick);
    }
    for (int v : step)
      if (v >= 0)
        for (int s : succ[v])
          if (--waiting[s] == 0) offer(s);
    schedule.insert(schedule.end(), step.begin(), step.end());
  }
  std::vector<int> readAt(n, 0), writtenAt(n, 0);
  for (size_t s = 0; s < schedule.size(); ++s) {
    const int v = schedule[s];
    if (v >= 0 && v < n) readAt[f.p[v]] = static_cast<int>(s);
    if (v >= n) writtenAt[final(v - n)] = static_cast<int>(s);
  }
  std::vector<bool> aside(n, false);
  for (int i = 0; i < n; ++i)
    if (readAt[i] > writtenAt[i]) aside[i] = true, r.aside.push_back(i);
  std::vector<double> pivotInverse(n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int t = f.up[k]; t < f.up[k + 1]; ++t)
      if (f.ui[t] == k) pivotInverse[k] = 1.0 / f.values[lnz + nzoff + t];
  auto value = [&](int from, int v) {
    return v < n ? f.values[from] : f.values[from] * pivotInverse[v - n];
  };
  for (size_t s = 0; s < schedule.size(); ++s) {
    const int v = schedule[s];
    if (v < 0) {
      r.ops.push_back({zero, sink, 0.0, 0.0});
    } else {
      const int previous = s >= static_cast<size_t>(r.lanes) ? schedule[s - r.lanes] : -1;
      Op op{v < n ? (aside[f.p[v]] ? asideSlot(f.p[v]) : f.p[v]) : forward(v - n),
            v < n ? forward(v) : final(v - n), v < n ? 1.0 / f.rs[v] : pivotInverse[v - n], 0.0};
      for (const Dep& d : deps[v])
        if (d.op == previous)
          op.carry = value(d.from, v);
        else
          r.entries.push_back({value(d.from, v), d.slot});
      r.ops.push_back(op);
    }
    r.ends.push_back(static_cast<int>(r.entries.size()));
  }
  for (size_t s = 0, before = 0; s < schedule.size(); s += static_cast<size_t>(r.lanes)) {
    const auto after = static_cast<size_t>(r.ends[s + r.lanes - 1]);
    const int sign = after == before ? -1 : 1;
    if (r.runs.empty() || (r.runs.back() > 0) != (sign > 0)) r.runs.push_back(0);
    r.runs.back() += sign;
    before = after;
  }
  r.ok = true;
  return r;
}

bool Same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

testing::AssertionResult SameSchedule(const Reference& want, const Factors& got) {
  const Factors::View v = got.Schedule();
  auto fail = [](const char* what, size_t at) {
    return testing::AssertionFailure() << what << " differ at " << at;
  };
  if (got.Lanes() != want.lanes) return testing::AssertionFailure() << "lanes differ";
  if (v.ops.size() != want.ops.size()) return fail("operation counts", 0);
  for (size_t s = 0; s < v.ops.size(); ++s) {
    const Op &a = v.ops[s], &b = want.ops[s];
    if (a.src != b.src || a.dst != b.dst || !Same(a.mult, b.mult) || !Same(a.carry, b.carry))
      return fail("operations", s);
  }
  if (!std::equal(v.ends.begin(), v.ends.end(), want.ends.begin(), want.ends.end()))
    return fail("ends", 0);
  if (!std::equal(v.runs.begin(), v.runs.end(), want.runs.begin(), want.runs.end()))
    return fail("runs", 0);
  if (!std::equal(v.aside.begin(), v.aside.end(), want.aside.begin(), want.aside.end()))
    return fail("set-aside slots", 0);
  if (v.entries.size() != want.entries.size()) return fail("entry counts", 0);
  for (size_t t = 0; t < v.entries.size(); ++t)
    if (v.entries[t].slot != want.entries[t].slot ||
        !Same(v.entries[t].value, want.entries[t].value))
      return fail("entries", t);
  return testing::AssertionSuccess();
}

// Random factors of the solver's shape: diagonal blocks of random sizes, L unit lower and U
// upper within them, F above them, rows of a column in random order (the solver does not sort
// them), random pivot orders, values and scale factors.
struct Shape {
  int n, maxBlock;
  double density;  // of L's and U's columns within a block, and of F
  double aboveDensity;
};

Triangular RandomFactors(const Shape& shape, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0), value(0.5, 2.0);
  const int n = shape.n;
  std::vector<int> blockStart(n);
  for (int k = 0; k < n;) {
    const int size = std::uniform_int_distribution<int>(1, shape.maxBlock)(random);
    for (int j = k; j < std::min(n, k + size); ++j) blockStart[j] = k;
    k += size;
  }
  auto blockEnd = [&](int k) {
    int end = k + 1;
    while (end < n && blockStart[end] == blockStart[k]) ++end;
    return end;
  };
  Triangular f;
  f.n = n;
  std::vector<double> lx, fx, ux;
  auto column = [&](std::vector<int>& cp, std::vector<int>& ci, std::vector<double>& cx,
                    std::vector<int> rows) {
    std::shuffle(rows.begin(), rows.end(), random);
    for (int row : rows) ci.push_back(row), cx.push_back(value(random));
    cp.push_back(static_cast<int>(ci.size()));
  };
  f.lp = f.fp = f.up = {0};
  for (int k = 0; k < n; ++k) {
    std::vector<int> lower{k}, upper{k}, above;
    for (int row = k + 1; row < blockEnd(k); ++row)
      if (unit(random) < shape.density) lower.push_back(row);
    for (int row = blockStart[k]; row < k; ++row)
      if (unit(random) < shape.density) upper.push_back(row);
    for (int row = 0; row < blockStart[k]; ++row)
      if (unit(random) < shape.aboveDensity) above.push_back(row);
    column(f.lp, f.li, lx, lower);
    column(f.fp, f.fi, fx, above);
    column(f.up, f.ui, ux, upper);
    for (size_t t = f.lp[k]; t < f.li.size(); ++t)
      if (f.li[t] == k) lx[t] = 1.0;  // L's unit diagonal
  }
  f.values = lx;
  f.values.insert(f.values.end(), fx.begin(), fx.end());
  f.values.insert(f.values.end(), ux.begin(), ux.end());
  f.p.resize(n), f.q.resize(n);
  std::iota(f.p.begin(), f.p.end(), 0), std::iota(f.q.begin(), f.q.end(), 0);
  std::shuffle(f.p.begin(), f.p.end(), random), std::shuffle(f.q.begin(), f.q.end(), random);
  for (int k = 0; k < n; ++k) f.rs.push_back(value(random));
  return f;
}

TEST(Schedule, IsTheReferenceScheduleOnFactorsOfManyShapes) {
  struct Case {
    std::string name;
    Shape shape;
    int seeds;
  };
  const Case cases[] = {
      {"one unknown", {1, 1, 0.0, 0.0}, 1},
      {"diagonal", {40, 1, 0.0, 0.0}, 2},  // independent unknowns: four lanes, no entries
      {"chain-like blocks", {60, 60, 0.05, 0.0}, 5},
      {"small dense blocks", {50, 4, 0.9, 0.05}, 10},
      {"mixed blocks", {200, 30, 0.1, 0.01}, 10},
      {"one block, denser", {120, 120, 0.2, 0.0}, 5},
      {"many blocks, much above", {80, 3, 0.5, 0.3}, 10},
  };
  for (const Case& c : cases)
    for (int seed = 1; seed <= c.seeds; ++seed) {
      SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
      const Triangular f = RandomFactors(c.shape, static_cast<unsigned>(seed));
      const Reference want = Schedule(f);
      ASSERT_TRUE(want.ok);
      Factors got;
      ASSERT_TRUE(Factors::From(f, got));
      EXPECT_TRUE(SameSchedule(want, got));
    }
}

// Independent chains, the shape of ladders' factors: one lane each, up to four, with padding
// where the chains run out unevenly, and every operation but a chain's first carrying the one
// before it.
TEST(Schedule, IsTheReferenceScheduleOnIndependentChains) {
  for (int chains : {1, 2, 3, 5}) {
    SCOPED_TRACE(std::to_string(chains) + " chains");
    const int n = 301;
    auto sameChain = [&](int a, int b) { return a * chains / n == b * chains / n; };
    Triangular f;
    f.n = n;
    std::vector<double> ux;
    f.lp = f.fp = f.up = {0};
    for (int k = 0; k < n; ++k) {
      f.li.push_back(k), f.values.push_back(1.0);
      if (k + 1 < n && sameChain(k, k + 1)) f.li.push_back(k + 1), f.values.push_back(-0.25);
      f.lp.push_back(static_cast<int>(f.li.size()));
      f.fp.push_back(0);
      if (k > 0 && sameChain(k, k - 1)) f.ui.push_back(k - 1), ux.push_back(-0.5);
      f.ui.push_back(k), ux.push_back(2.0 + 0.001 * k);
      f.up.push_back(static_cast<int>(f.ui.size()));
    }
    f.values.insert(f.values.end(), ux.begin(), ux.end());
    f.p.resize(n), f.q.resize(n), f.rs.assign(n, 1.5);
    std::iota(f.p.begin(), f.p.end(), 0), std::iota(f.q.rbegin(), f.q.rend(), 0);
    const Reference want = Schedule(f);
    ASSERT_TRUE(want.ok);
    EXPECT_EQ(want.lanes, std::min(chains, 4) == 3 ? 2 : std::min(chains, 4));
    Factors got;
    ASSERT_TRUE(Factors::From(f, got));
    EXPECT_TRUE(SameSchedule(want, got));
  }
}

// Factors whose operations wait on each other in a circle (an entry of L above its diagonal
// closing a loop) are refused, as the reference finds no order for them either.
TEST(Schedule, RefusesOperationsThatWaitInACircle) {
  Triangular f = RandomFactors({30, 30, 0.3, 0.0}, 3);
  // Column 5 of L gets row 2 and column 2 row 5: each of the two waits for the other.
  f.li.insert(f.li.begin() + f.lp[5] + 1, 2), f.values.insert(f.values.begin() + f.lp[5] + 1, 0.5);
  for (int k = 6; k <= f.n; ++k) ++f.lp[k];
  f.li.insert(f.li.begin() + f.lp[2] + 1, 5), f.values.insert(f.values.begin() + f.lp[2] + 1, 0.5);
  for (int k = 3; k <= f.n; ++k) ++f.lp[k];
  EXPECT_FALSE(Schedule(f).ok);
  Factors got;
  EXPECT_FALSE(Factors::From(f, got));
}

}  // namespace
}  // namespace corvex
