#include "sparse.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <queue>
#include <span>

extern "C" {
#include <amd.h>
#include <klu.h>
}

namespace corvex {

namespace {

// The pattern of a block and its transpose, without the diagonal: the graph that symmetric
// elimination works on. Each unknown's neighbours come in the order they are met, some twice,
// which is all the elimination tree needs; Pack sorts them and drops the repeats.
struct Graph {
  std::vector<int> start, adjacent;  // the neighbours of v: adjacent[start[v], start[v + 1])
  int Size() const { return static_cast<int>(start.size()) - 1; }
  std::span<const int> Of(int v) const {
    return {adjacent.data() + start[v], static_cast<size_t>(start[v + 1] - start[v])};
  }
};

Graph SymmetricGraph(int n, const int* ap, const int* ai) {
  Graph g;
  std::vector<int>& start = g.start;
  start.assign(n + 1, 0);
  auto valid = [&](int i, int j) { return i != j && i >= 0 && i < n; };
  for (int j = 0; j < n; ++j)
    for (int t = ap[j]; t < ap[j + 1]; ++t)
      if (valid(ai[t], j)) ++start[ai[t] + 1], ++start[j + 1];
  for (int v = 0; v < n; ++v) start[v + 1] += start[v];
  g.adjacent.resize(static_cast<size_t>(start[n]));
  std::vector<int> next(start.begin(), start.end() - 1);
  for (int j = 0; j < n; ++j)
    for (int t = ap[j]; t < ap[j + 1]; ++t)
      if (valid(ai[t], j)) g.adjacent[next[ai[t]]++] = j, g.adjacent[next[j]++] = ai[t];
  return g;
}

// Each list of g sorted and without repeats, packed.
void Pack(Graph& g) {
  const int n = g.Size();
  auto to = g.adjacent.begin();
  for (int v = 0, from = 0; v < n; ++v) {
    auto first = g.adjacent.begin() + from, last = g.adjacent.begin() + g.start[v + 1];
    from = g.start[v + 1];
    std::sort(first, last);
    to = std::copy(first, std::unique(first, last), to);
    g.start[v + 1] = static_cast<int>(to - g.adjacent.begin());
  }
  g.adjacent.erase(to, g.adjacent.end());
}

// The height of the elimination tree of g in the order perm (perm[k] is the k-th unknown
// eliminated): the longest chain of unknowns each of which waits for the one before it in a
// triangular solve.
int TreeHeight(const Graph& g, const int* perm) {
  const int n = g.Size();
  std::vector<int> position(n), parent(n, -1), ancestor(n, -1), height(n, 1);
  for (int k = 0; k < n; ++k) position[perm[k]] = k;
  for (int k = 0; k < n; ++k)
    for (int u : g.Of(perm[k]))
      for (int i = position[u], next; i != -1 && i < k; i = next) {
        next = ancestor[i];
        ancestor[i] = k;
        if (next == -1) parent[i] = k;
      }
  int tallest = n > 0 ? 1 : 0;
  for (int k = 0; k < n; ++k)
    if (parent[k] >= 0) {
      height[parent[k]] = std::max(height[parent[k]], height[k] + 1);
      tallest = std::max(tallest, height[parent[k]]);
    }
  return tallest;
}

// Minimum degree on the explicit elimination graph (from a packed graph), taking in each round
// every unknown of the least degree that is not adjacent to another one taken in that round. On a
// chain that eliminates from both ends at once, which halves the chain a solve waits along, with
// the same fill. Gives up (false) when the factor would get more than maxFill entries below the
// diagonal or the work passes maxWork, so that hostile patterns cost little.
bool MultipleMinimumDegree(const Graph& graph, double maxFill, double maxWork,
                           std::vector<int>& perm, double& fill) {
  const int n = graph.Size();
  // Every unknown's neighbours, sorted, in one pool: a list that outgrows its room moves to the
  // pool's end with room for twice as many.
  std::vector<int> pool(graph.adjacent.begin(), graph.adjacent.end());
  std::vector<int> at(graph.start.begin(), graph.start.end() - 1), size(n), room(n);
  for (int v = 0; v < n; ++v) size[v] = room[v] = graph.start[v + 1] - graph.start[v];
  auto of = [&](int v) { return std::span<const int>(pool.data() + at[v], size[v]); };
  perm.clear();
  fill = 0.0;
  double work = 0.0;
  std::vector<char> gone(n, 0), near(n, 0);
  // The unknowns waiting, by the degree they had when put in (stale ones are skipped when
  // taken): a degree's are taken all at once, in ascending order, the least degree first.
  std::vector<std::vector<int>> waiting;
  int least = n;
  auto put = [&](int degree, int v) {
    if (static_cast<size_t>(degree) >= waiting.size()) waiting.resize(degree + 1);
    waiting[degree].push_back(v);
    least = std::min(least, degree);
  };
  for (int v = 0; v < n; ++v) put(size[v], v);
  std::vector<int> taken, round, merged, later, clique, rest;
  while (static_cast<int>(perm.size()) < n) {
    while (least < static_cast<int>(waiting.size()) && waiting[least].empty()) ++least;
    if (least >= static_cast<int>(waiting.size())) return false;  // cannot happen (see put)
    const int degree = least;
    taken.swap(waiting[degree]);
    std::sort(taken.begin(), taken.end());
    round.clear(), later.clear();
    for (int v : taken) {
      work += 1.0;
      if (gone[v] || size[v] != degree) continue;
      if (near[v]) {
        later.push_back(v);
        continue;
      }
      round.push_back(v);
      near[v] = 1;
      for (int u : of(v)) near[u] = 1;
    }
    taken.clear();
    for (int v : later) put(degree, v);
    for (int v : round) {
      near[v] = 0;
      for (int u : of(v)) near[u] = 0;
    }
    for (int v : round) {
      perm.push_back(v);
      gone[v] = 1;
      clique.assign(of(v).begin(), of(v).end());  // no longer changes: v is gone
      fill += static_cast<double>(clique.size());
      if (fill > maxFill) return false;
      // The neighbours of v become one clique.
      for (int u : clique) {
        const std::span<const int> au = of(u);
        const auto self = std::lower_bound(au.begin(), au.end(), v);
        rest.assign(au.begin(), self);
        rest.insert(rest.end(), self != au.end() && *self == v ? self + 1 : self, au.end());
        merged.clear();
        std::set_union(rest.begin(), rest.end(), clique.begin(), clique.end(),
                       std::back_inserter(merged));
        merged.erase(std::lower_bound(merged.begin(), merged.end(), u));
        const int count = static_cast<int>(merged.size());
        if (count > room[u]) {
          at[u] = static_cast<int>(pool.size()), room[u] = 2 * count;
          pool.resize(pool.size() + 2 * static_cast<size_t>(count));
        }
        std::copy(merged.begin(), merged.end(), pool.begin() + at[u]);
        size[u] = count;
        put(count, u);
        work += static_cast<double>(count + clique.size());
      }
      if (work > maxWork) return false;
    }
  }
  return true;
}

// The shallow ordering of a block whose graph is a single chain (every unknown joined to at most
// two others, all of them in one line), found straight from its pattern: the order the minimum
// degree above takes on a chain, both ends at once, the lower-numbered first. The solver's
// minimum-fill ordering eliminates a chain from one end (each new end comes first in its degree
// list) but for the last two, a tree of n - 1 for n unknowns against n / 2 + 1 from both ends with
// the same fill: from five unknowns on, the shallow ordering is the one chosen. False when the
// graph is not a chain or is shorter.
bool ChainOrder(int n, const int* ap, const int* ai, int* perm) {
  if (n < 5) return false;
  std::vector<int> near(2 * static_cast<size_t>(n), -1);  // up to two neighbours of each
  auto join = [&](int u, int v) {
    int* at = near.data() + 2 * static_cast<size_t>(u);
    if (at[0] == v || at[1] == v) return true;
    int& free = at[0] < 0 ? at[0] : at[1];
    if (free >= 0) return false;
    free = v;
    return true;
  };
  for (int j = 0; j < n; ++j)
    for (int t = ap[j]; t < ap[j + 1]; ++t) {
      const int i = ai[t];
      if (i == j) continue;
      if (i < 0 || i >= n || !join(j, i) || !join(i, j)) return false;
    }
  // An end, then the line from it: a chain when the line takes every unknown (a graph of degrees
  // at most two without an end is a set of rings).
  int end = 0;
  while (end < n && near[2 * static_cast<size_t>(end) + 1] >= 0) ++end;
  if (end == n) return false;
  std::vector<int> line;
  line.reserve(n);
  for (int previous = -1, v = end; v >= 0;) {
    line.push_back(v);
    if (static_cast<int>(line.size()) > n) return false;
    const int* at = near.data() + 2 * static_cast<size_t>(v);
    const int next = at[0] != previous ? at[0] : at[1];
    previous = v, v = next;
  }
  if (static_cast<int>(line.size()) != n) return false;
  int k = 0;
  for (int a = 0, b = n - 1; a <= b; ++a, --b) {
    perm[k++] = std::min(line[a], line[b]);
    if (a < b) perm[k++] = std::max(line[a], line[b]);
  }
  return true;
}

struct OrderingChoice {
  Ordering ordering;
  int ordered = 0, shallow = 0;
  bool chains = true;  // chains ordered by ChainOrder
};

// One block's ordering: the solver's minimum-fill ordering, or the shallow one when that has no
// more fill and a lower tree. Returns an estimate of the entries of L, 0 on failure.
int OrderBlockWith(int n, const int* ap, const int* ai, int* perm, OrderingChoice& choice) {
  if (choice.ordering == Ordering::Shallow && choice.chains && ChainOrder(n, ap, ai, perm)) {
    ++choice.ordered, ++choice.shallow;
    return 2 * n - 1;  // the unknowns and the chain's links: no fill
  }
  double info[AMD_INFO];
  if (amd_order(n, ap, ai, perm, nullptr, info) < AMD_OK) return 0;
  ++choice.ordered;
  double lnz = info[AMD_LNZ];
  // The solve runs at most four chains side by side: a tree already that wide gains nothing.
  Graph g = choice.ordering == Ordering::Shallow ? SymmetricGraph(n, ap, ai) : Graph{};
  const int height = g.start.empty() ? 0 : TreeHeight(g, perm);
  if (height > n / 4) {
    Pack(g);
    const auto edges = static_cast<double>(g.adjacent.size());
    std::vector<int> shallow;
    double fill = 0.0;
    if (MultipleMinimumDegree(g, lnz, 20.0 * (edges + lnz) + 16.0 * n, shallow, fill) &&
        TreeHeight(g, shallow.data()) < height) {
      std::copy(shallow.begin(), shallow.end(), perm);
      lnz = fill;
      ++choice.shallow;
    }
  }
  return static_cast<int>(std::clamp(lnz + n, 1.0, double{INT_MAX}));
}

// The solver's hook for ordering one diagonal block.
int OrderBlock(int n, int* ap, int* ai, int* perm, klu_common* common) {
  return OrderBlockWith(n, ap, ai, perm, *static_cast<OrderingChoice*>(common->user_data));
}

}  // namespace

// A schedule, and what it was made for: every operation's unknown (-1 for padding, n + k for the
// final value of k) and where its carry's value comes from, every entry's slot and where its
// value comes from, and every column's pivot. A value comes from Triangular::values by
// its index (-1: none); U's are divided by their row's pivot.
struct Factors::Plan {
  unsigned structure = 0;  // of the factors it was made for (see Extracted)
  int n = 0, lanes = 1;
  size_t factorEntries = 0;
  std::vector<int> unknown, carry, pivot;
  std::vector<int> ends, runs, aside;  // as the factors keep them
  std::vector<int> entry, slot;
};

// The factors taken out of the solver, kept for the next ones. A factorization made again in
// the same pivot order has the structure of the last one taken out, and is written over it;
// a fresh one's is compared with it.
struct Extracted {
  Factors::Triangular held, incoming;
  unsigned structure = 0;  // names the structure held (0: none), for the plans made for it
  unsigned named = 0;      // the names given so far
  bool current = false;    // held is the present factorization

  bool Take(klu_symbolic* symbolic, klu_numeric* numeric, klu_common* common, bool same) {
    Factors::Triangular& t = same && structure ? held : incoming;
    const int n = symbolic->n;
    const size_t lnz = static_cast<size_t>(numeric->lnz), unz = static_cast<size_t>(numeric->unz);
    const size_t nzoff = static_cast<size_t>(numeric->nzoff);
    t.n = n;
    t.lp.resize(n + 1), t.li.resize(lnz), t.up.resize(n + 1), t.ui.resize(unz);
    t.fp.resize(n + 1), t.fi.resize(std::max<size_t>(1, nzoff)), t.p.resize(n), t.q.resize(n);
    t.values.resize(std::max<size_t>(1, lnz + nzoff + unz)), t.rs.resize(n);
    double* x = t.values.data();
    current = klu_extract(numeric, symbolic, t.lp.data(), t.li.data(), x, t.up.data(), t.ui.data(),
                          x + lnz + nzoff, t.fp.data(), t.fi.data(), x + lnz, t.p.data(),
                          t.q.data(), t.rs.data(), nullptr, common) &&
              static_cast<size_t>(t.lp[n]) == lnz && static_cast<size_t>(t.fp[n]) == nzoff;
    if (!current) {
      structure = 0;
      return false;
    }
    if (&t == &incoming) {
      if (structure == 0 || !incoming.SameStructure(held)) structure = ++named;
      std::swap(held, incoming);
    }
    return true;
  }
};

struct SparseLu::Handles {
  klu_common common;
  OrderingChoice choice;
  klu_symbolic* symbolic = nullptr;
  klu_numeric* numeric = nullptr;
  bool diagonalPivots = false;  // every pivot of the numeric factorization on the diagonal
  // The numeric factorization has the structure of the factors taken out last: it was factored
  // again in their pivot order since.
  bool structureTaken = false;
  std::unique_ptr<Factors::Plan> plan;  // of the factors handed out last
  Extracted extracted;

  explicit Handles(Ordering ordering) : choice{ordering} {
    klu_defaults(&common);
    common.ordering = 3;
    common.user_order = OrderBlock;
    common.user_data = &choice;
  }
  ~Handles() {
    if (numeric) klu_free_numeric(&numeric, &common);
    if (symbolic) klu_free_symbolic(&symbolic, &common);
  }
  void FreeNumeric() {
    if (numeric) klu_free_numeric(&numeric, &common);
    diagonalPivots = extracted.current = structureTaken = false;
  }
  // The present factorization into extracted.held.
  bool Take() {
    structureTaken = extracted.Take(symbolic, numeric, &common, structureTaken);
    return structureTaken;
  }
};

SparseLu::SparseLu(Ordering ordering) : h_(std::make_unique<Handles>(ordering)) {}

SparseLu::~SparseLu() = default;

bool SparseLu::Analyze(const SparseMatrix& m) {
  h_->FreeNumeric();
  if (h_->symbolic) klu_free_symbolic(&h_->symbolic, &h_->common);
  h_->choice.ordered = h_->choice.shallow = 0;
  h_->symbolic =
      klu_analyze(m.n, const_cast<int*>(m.ap.data()), const_cast<int*>(m.ai.data()), &h_->common);
  return h_->symbolic != nullptr;
}

BlockOrdering OrderOneBlock(int n, const int* ap, const int* ai, Ordering ordering, bool chains) {
  OrderingChoice choice{ordering};
  choice.chains = chains;
  BlockOrdering out;
  out.perm.assign(n, -1);
  out.estimate = OrderBlockWith(n, ap, ai, out.perm.data(), choice);
  out.shallow = choice.shallow > 0;
  return out;
}

int SparseLu::OrderedBlocks() const { return h_->choice.ordered; }

int SparseLu::ShallowBlocks() const { return h_->choice.shallow; }

SparseLu::Status SparseLu::Factor(const SparseMatrix& m, int& detail) {
  h_->FreeNumeric();
  klu_common& common = h_->common;
  h_->numeric = klu_factor(const_cast<int*>(m.ap.data()), const_cast<int*>(m.ai.data()),
                           const_cast<double*>(m.ax.data()), h_->symbolic, &common);
  if (h_->numeric && common.status == KLU_OK) {
    const int* pivot = h_->numeric->Pnum;
    h_->diagonalPivots = std::equal(pivot, pivot + m.n, h_->symbolic->P);
    return Status::Ok;
  }
  h_->FreeNumeric();
  if (common.status == KLU_SINGULAR && common.singular_col >= 0 && common.singular_col < m.n) {
    detail = static_cast<int>(common.singular_col);
    return Status::Singular;
  }
  detail = common.status;
  return Status::Failed;
}

bool SparseLu::Refactor(const SparseMatrix& m, double minRcond) {
  if (!h_->numeric) return false;
  klu_common& common = h_->common;
  h_->extracted.current = false;
  klu_refactor(const_cast<int*>(m.ap.data()), const_cast<int*>(m.ai.data()),
               const_cast<double*>(m.ax.data()), h_->symbolic, h_->numeric, &common);
  if (common.status != KLU_OK ||
      (klu_rcond(h_->symbolic, h_->numeric, &common), common.rcond < minRcond)) {
    h_->FreeNumeric();
    return false;
  }
  return true;
}

bool SparseLu::FactorAgain(const SparseMatrix& m) {
  klu_symbolic* symbolic = h_->symbolic;
  klu_numeric* numeric = h_->numeric;
  klu_common& common = h_->common;
  auto fail = [&] {
    h_->FreeNumeric();
    return false;
  };
  if (!numeric || !h_->diagonalPivots) return fail();
  h_->extracted.current = false;
  if (!klu_refactor(const_cast<int*>(m.ap.data()), const_cast<int*>(m.ai.data()),
                    const_cast<double*>(m.ax.data()), symbolic, numeric, &common) ||
      common.status != KLU_OK)
    return fail();
  // A fresh factorization keeps the diagonal pivot of a column unless another entry of the column
  // is more than 1 / tol times as large. Those entries over the pivot are the column of L: below
  // half that bound, no rounding of theirs can hide an entry that would have passed it.
  const double bound = 0.5 / common.tol;
  const double* pivot = static_cast<const double*>(numeric->Udiag);
  for (int k = 0; k < m.n; ++k)
    if (!std::isfinite(pivot[k]) || pivot[k] == 0.0) return fail();
  if (!h_->Take()) return fail();
  const double* l = h_->extracted.held.values.data();  // L's values first
  for (int t = 0; t < numeric->lnz; ++t)
    if (!(std::abs(l[t]) <= bound)) return fail();
  return true;
}

bool SparseLu::Factored() const { return h_->numeric != nullptr; }

void SparseLu::Forget() { h_->FreeNumeric(); }

void SparseLu::Solve(double* b) {
  klu_solve(h_->symbolic, h_->numeric, h_->symbolic->n, 1, b, &h_->common);
}

bool SparseLu::Extract(Factors& out) {
  // Factors of one matrix at several step lengths share the structure, and so the schedule of
  // their operations, which costs many solves to find: it is found once.
  if (!h_->symbolic || !h_->numeric) return false;
  Extracted& e = h_->extracted;
  if (!e.current && !h_->Take()) return false;
  std::unique_ptr<Factors::Plan>& plan = h_->plan;
  if (!plan || plan->structure != e.structure) {
    plan.reset();
    auto fresh = std::make_unique<Factors::Plan>();
    if (!Factors::Build(e.held, *fresh)) return false;
    fresh->structure = e.structure;
    plan = std::move(fresh);
  }
  out.Fill(*plan, e.held);
  return true;
}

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

}  // namespace

bool Factors::Build(const Triangular& f, Plan& plan) {
  const int n = f.n;
  const Slots slots{n, f.q};
  plan.n = n;
  plan.lanes = 1;
  plan.factorEntries = 0;
  for (std::vector<int>* v : {&plan.unknown, &plan.carry, &plan.pivot, &plan.ends, &plan.runs,
                              &plan.aside, &plan.entry, &plan.slot})
    v->clear();
  if (n == 0) return true;
  const int *lp = f.lp.data(), *li = f.li.data(), *fp = f.fp.data(), *fi = f.fi.data();
  const int *up = f.up.data(), *ui = f.ui.data(), *p = f.p.data();
  // Operation k computes unknown k forward (through L and F), operation n + k its final value
  // (through U, whose rows are divided by their pivots). A final value starts from the forward
  // one: every operation's successors are its column's other rows and, forward, its final value.
  const int ops = 2 * n;
  std::vector<int> start(ops + 1, 0), succStart(ops + 1, 0);
  plan.pivot.assign(n, -1);
  const int fFrom = lp[n], uFrom = fFrom + fp[n];
  for (int k = 0; k < n; ++k) {
    int below = 0, above = 0;
    for (int t = lp[k]; t < lp[k + 1]; ++t)
      if (li[t] != k) ++start[li[t] + 1], ++below;
    for (int t = fp[k]; t < fp[k + 1]; ++t)
      if (fi[t] != k) ++start[fi[t] + 1], ++above;
    for (int t = up[k]; t < up[k + 1]; ++t)
      if (ui[t] != k)
        ++start[n + ui[t] + 1], ++above;
      else
        plan.pivot[k] = uFrom + t;
    succStart[k + 1] = below + 1, succStart[n + k + 1] = above;
  }
  std::vector<int> waiting(ops);  // for successors' heights, then operations' entries
  for (int v = 0; v < ops; ++v) {
    waiting[v] = succStart[v + 1];
    start[v + 1] += start[v], succStart[v + 1] += succStart[v];
  }
  const int* const first = start.data();
  // Every operation's entries, by the operation that computes their unknown, ascending: L's
  // columns come before F's, and both are in column order.
  std::vector<Dependency> deps(static_cast<size_t>(start[ops]));
  std::vector<int> order(ops);  // of finding heights, then room for stacks
  {
    std::vector<int>& fillAt = order;
    std::copy(start.begin(), start.end() - 1, fillAt.begin());
    for (int k = 0; k < n; ++k)
      for (int t = lp[k]; t < lp[k + 1]; ++t)
        if (li[t] != k) deps[fillAt[li[t]]++] = {k, t};
    for (int k = 0; k < n; ++k)
      for (int t = fp[k]; t < fp[k + 1]; ++t)
        if (fi[t] != k) deps[fillAt[fi[t]]++] = {n + k, fFrom + t};
    for (int k = 0; k < n; ++k)
      for (int t = up[k]; t < up[k + 1]; ++t)
        if (ui[t] != k) deps[fillAt[n + ui[t]]++] = {n + k, uFrom + t};
  }
  plan.factorEntries = deps.size() + static_cast<size_t>(n);

  // The longest chain from every operation to the end of the solve, found from those nothing
  // waits for back to those that wait for nothing: an operation's height is known once its
  // successors' are. (The scratch arrays of one stage take the memory of an earlier one's, which
  // a large circuit's set-up would otherwise touch fresh.)
  std::vector<int> height(ops, 1);
  int tallest = 0;
  {
    std::vector<int>& left = waiting;
    int found = 0;
    for (int v = 0; v < ops; ++v)
      if (left[v] == 0) order[found++] = v;
    auto reach = [&](int d, int h) {
      height[d] = std::max(height[d], h);
      if (--left[d] == 0) order[found++] = d;
    };
    for (int i = 0; i < found; ++i) {
      const int v = order[i], h = height[v] + 1;
      tallest = std::max(tallest, height[v]);
      for (int t = first[v]; t < first[v + 1]; ++t) reach(deps[t].op, h);
      if (v >= n) reach(v - n, h);
    }
    // Operations waiting on each other in a circle would never be scheduled.
    if (found != ops) return false;
  }
  // Successors in ascending order.
  std::vector<int> succ(static_cast<size_t>(succStart[ops]));
  {
    std::vector<int>& fillAt = order;
    std::copy(succStart.begin(), succStart.end() - 1, fillAt.begin());
    for (int v = 0; v < ops; ++v) {
      for (int t = first[v]; t < first[v + 1]; ++t) succ[fillAt[deps[t].op]++] = v;
      if (v >= n) succ[fillAt[v - n]++] = v;
      waiting[v] = first[v + 1] - first[v] + (v >= n ? 1 : 0);
    }
  }
  const int* const after = succStart.data();
  // As many lanes as the solve has independent chains, up to four.
  const double width = tallest > 0 ? static_cast<double>(ops) / tallest : 1.0;
  const int lanes = width >= 3.2 ? 4 : width >= 1.6 ? 2 : 1;
  plan.lanes = lanes;

  // Lockstep list scheduling: every step gives each lane an operation whose dependencies all
  // lie in earlier steps, preferring one that uses the value the lane found last (it then
  // comes from a register), else the one with the longest chain behind it.
  std::vector<int>& schedule = plan.unknown;  // lanes per step, -1 for padding
  schedule.resize(static_cast<size_t>(ops + lanes));
  size_t scheduled = 0;
  {
    // Available operations by height, each height a stack linked through below. An operation
    // waits for waiting[v] others, is available at 0 and taken at -1.
    std::vector<int> head(static_cast<size_t>(tallest) + 1, -1);
    int *const wait = waiting.data(), *const stacks = head.data(), *const below = order.data();
    const int *const tall = height.data(), *const next = succ.data();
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
  }
  schedule.resize(scheduled);
  // The answers take the place of b. A start value whose slot takes its answer before it is read
  // (a block solved after the one of that unknown) is set aside first: within one block every
  // forward value comes before the answers.
  {
    std::vector<int>& readAt = height;
    std::vector<int>& writtenAt = waiting;
    readAt.assign(n, 0), writtenAt.assign(n, 0);
    for (size_t s = 0; s < scheduled; ++s) {
      const int v = schedule[s];
      if (v >= 0 && v < n) readAt[p[v]] = static_cast<int>(s);
      if (v >= n) writtenAt[slots.Final(v - n)] = static_cast<int>(s);
    }
    for (int i = 0; i < n; ++i)
      if (readAt[i] > writtenAt[i]) plan.aside.push_back(i);
  }
  // Every operation's entries but the one its lane carries in a register.
  plan.carry.assign(scheduled, -1);
  plan.ends.resize(scheduled);
  plan.entry.reserve(deps.size());
  plan.slot.reserve(deps.size());
  for (size_t s = 0; s < scheduled; ++s) {
    const int v = schedule[s];
    const int previous = v >= 0 && s >= static_cast<size_t>(lanes) ? schedule[s - lanes] : -1;
    for (int t = v < 0 ? 0 : first[v], end = v < 0 ? 0 : first[v + 1]; t < end; ++t) {
      const Dependency d = deps[t];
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
  for (size_t s = 0, before = 0; s < scheduled; s += static_cast<size_t>(lanes)) {
    const size_t end = static_cast<size_t>(plan.ends[s + static_cast<size_t>(lanes) - 1]);
    const int sign = end == before ? -1 : 1;
    if (runs.empty() || (runs.back() > 0) != (sign > 0)) runs.push_back(0);
    runs.back() += sign;
    before = end;
  }
  return true;
}

void Factors::Fill(const Plan& plan, const Triangular& t) {
  const int n = plan.n;
  n_ = n;
  lanes_ = plan.lanes;
  fma_ = __builtin_cpu_supports("fma");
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

template <bool kFma>
[[gnu::always_inline]] inline double Start(const Factors::Op& op, double last, const double* work) {
  const double init = work[op.src] * op.mult;
  if constexpr (kFma)
    return __builtin_fma(-op.carry, last, init);
  else
    return init - op.carry * last;
}

// The steps in runs: a run of steps with entries, or (a negative count) of steps without any,
// which then need no look at the entries nor at their ends.
template <int kLanes, bool kFma>
[[gnu::always_inline]] inline void RunOps(const Factors::Op* op, const int* end,
                                          const std::vector<int>& runs,
                                          const Factors::Entry* entries, double* work) {
  double last0 = 0.0, last1 = 0.0, last2 = 0.0, last3 = 0.0;
  int t = 0;
  auto lane = [&](const Factors::Op& o, int oEnd, double& last) {
    double sum = Start<kFma>(o, last, work);
    for (; t < oEnd; ++t) sum -= entries[t].value * work[entries[t].slot];
    work[o.dst] = last = sum;
  };
  auto bare = [&](const Factors::Op& o, double& last) {
    work[o.dst] = last = Start<kFma>(o, last, work);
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

template <int kLanes>
void RunPlain(const Factors::Op* op, const int* end, const std::vector<int>& runs,
              const Factors::Entry* e, double* w) {
  RunOps<kLanes, false>(op, end, runs, e, w);
}

template <int kLanes>
[[gnu::target("fma")]] void RunFma(const Factors::Op* op, const int* end,
                                   const std::vector<int>& runs, const Factors::Entry* e,
                                   double* w) {
  RunOps<kLanes, true>(op, end, runs, e, w);
}

}  // namespace

void Factors::Run(double* work) const {
  for (int i : aside_) work[AsideSlot(n_, i)] = work[i];
  const Op* op = ops_.data();
  const int* end = ends_.data();
  const Entry* e = entries_.data();
  switch (lanes_ * 2 + (fma_ ? 1 : 0)) {
    case 2:
      RunPlain<1>(op, end, runs_, e, work);
      break;
    case 3:
      RunFma<1>(op, end, runs_, e, work);
      break;
    case 4:
      RunPlain<2>(op, end, runs_, e, work);
      break;
    case 5:
      RunFma<2>(op, end, runs_, e, work);
      break;
    case 8:
      RunPlain<4>(op, end, runs_, e, work);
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
