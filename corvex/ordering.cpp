// The shallow ordering of the solver's diagonal blocks: minimum degree that eliminates a chain
// from both ends, tried where the solver's own ordering leaves a tall elimination tree.
#include "ordering.h"

#include <algorithm>
#include <climits>
#include <span>
#include <vector>

extern "C" {
#include <amd.h>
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

}  // namespace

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

BlockOrdering OrderOneBlock(int n, const int* ap, const int* ai, Ordering ordering, bool chains) {
  OrderingChoice choice{ordering};
  choice.chains = chains;
  BlockOrdering out;
  out.perm.assign(n, -1);
  out.estimate = OrderBlockWith(n, ap, ai, out.perm.data(), choice);
  out.shallow = choice.shallow > 0;
  return out;
}

}  // namespace corvex
