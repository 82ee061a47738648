// The sparse solver's wrapper: the orderings it picks and the factors' own triangular solves,
// against the solver's solve and a known answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>

#include "solver.h"
#include "sparse.h"

namespace corvex {
namespace {

struct Triplets {
  int n = 0;
  std::map<std::pair<int, int>, double> at;  // (column, row)
  void Add(int row, int col, double v) {
    if (row >= 0 && col >= 0) at[{col, row}] += v;
  }
  void Conductance(int a, int b, double g) {
    Add(a, a, g), Add(b, b, g), Add(a, b, -g), Add(b, a, -g);
  }
  SparseMatrix Matrix() const {
    SparseMatrix m;
    m.n = n;
    m.ap.assign(n + 1, 0);
    for (const auto& [key, v] : at) {
      ++m.ap[key.first + 1];
      m.ai.push_back(key.second);
      m.ax.push_back(v);
    }
    for (int k = 0; k < n; ++k) m.ap[k + 1] += m.ap[k];
    return m;
  }
};

// An RC ladder at a trapezoidal step: a chain of nodes, driven by a voltage source whose
// branch current is the last unknown.
Triplets Ladder(int sections) {
  Triplets t;
  t.n = sections + 2;
  for (int k = 1; k <= sections; ++k) t.Conductance(k - 1, k, 1.0), t.Add(k, k, 2.0);
  t.Add(0, sections + 1, 1.0), t.Add(sections + 1, 0, 1.0);
  return t;
}

// A square resistor mesh with a capacitor at every node.
Triplets Mesh(int side) {
  Triplets t;
  t.n = side * side;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      const int k = i * side + j;
      if (i + 1 < side) t.Conductance(k, k + side, 1.0);
      if (j + 1 < side) t.Conductance(k, k + 1, 1.0);
      t.Add(k, k, 0.5);
    }
  return t;
}

// Unsymmetric, with weak diagonals that need row pivoting, in groups of five unknowns coupled
// one way only: the groups are blocks of the block triangular form.
Triplets Unsymmetric(int groups, unsigned seed) {
  Triplets t;
  t.n = 5 * groups;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_int_distribution<int> member(0, 4);
  for (int k = 0; k < t.n; ++k) {
    const int group = k / 5 * 5;
    t.Add(k, group + (k % 5 + 1) % 5, 4.0 + value(random));  // strong, off the diagonal
    t.Add(k, k, 0.1 * value(random));
    t.Add(k, group + member(random), value(random));
    if (k + 7 < t.n) t.Add(k, k + 7, 0.3);
  }
  return t;
}

std::vector<double> Times(const SparseMatrix& m, const std::vector<double>& x) {
  std::vector<double> y(m.n, 0.0);
  for (int j = 0; j < m.n; ++j)
    for (int t = m.ap[j]; t < m.ap[j + 1]; ++t) y[m.ai[t]] += m.ax[t] * x[j];
  return y;
}

struct Case {
  std::string name;
  Triplets pattern;
};

class Solves : public ::testing::TestWithParam<Case> {};

// Both orderings, both solves: the answer of A x = b for a known x.
// Orders, factors and takes the factors out; false (with the step that failed) when one fails.
testing::AssertionResult FactorAndExtract(const SparseMatrix& m, SparseLu& lu, Factors& factors) {
  if (!lu.Analyze(m)) return testing::AssertionFailure() << "the analysis failed";
  int column = 0;
  if (lu.Factor(m, column) != SparseLu::Status::Ok)
    return testing::AssertionFailure() << "the factorization failed (" << column << ")";
  if (!lu.Extract(factors)) return testing::AssertionFailure() << "the factors were not handed out";
  return testing::AssertionSuccess();
}

TEST_P(Solves, GiveTheKnownAnswerThroughTheFactorsAndTheSolver) {
  const SparseMatrix m = GetParam().pattern.Matrix();
  std::vector<double> x(m.n);
  for (int k = 0; k < m.n; ++k) x[k] = std::sin(0.37 * k) + 1.5;
  const std::vector<double> b = Times(m, x);
  for (Ordering ordering : {Ordering::Shallow, Ordering::MinimumFill}) {
    SCOPED_TRACE(ordering == Ordering::Shallow ? "shallow" : "minimum fill");
    SparseLu lu(ordering);
    Factors factors;
    ASSERT_TRUE(FactorAndExtract(m, lu, factors));
    // First a solve that overflows: nothing of it may leak into the next.
    std::vector<double> ours(m.n, 1e308), theirs = b;
    factors.Solve(ours.data());
    ours = b;
    factors.Solve(ours.data());
    lu.Solve(theirs.data());
    for (int k = 0; k < m.n; ++k) {
      ASSERT_NEAR(ours[k], x[k], 1e-9 * (1.0 + std::abs(x[k]))) << "unknown " << k;
      ASSERT_NEAR(theirs[k], x[k], 1e-9 * (1.0 + std::abs(x[k]))) << "unknown " << k;
    }
  }
}

// In place on a vector with room for the solve, as a run solves: the same answer, to the last
// bit, as the solve that copies b in and the answer out, also with the room left as an earlier
// solve left it.
TEST_P(Solves, InPlaceGiveTheSameAnswerAsWithCopies) {
  const SparseMatrix m = GetParam().pattern.Matrix();
  SparseLu lu;
  Factors factors;
  ASSERT_TRUE(FactorAndExtract(m, lu, factors));
  std::vector<double> work(Factors::WorkSize(m.n), 0.0);
  for (double scale : {1.0, -3.5}) {
    std::vector<double> b(m.n);
    for (int k = 0; k < m.n; ++k) b[k] = scale * (std::cos(0.21 * k) + 0.25);
    std::copy(b.begin(), b.end(), work.begin());
    factors.Solve(b.data());
    factors.SolveInPlace(work.data());
    for (int k = 0; k < m.n; ++k) ASSERT_EQ(work[k], b[k]) << "unknown " << k;
  }
}

// The solve's fused multiply-adds through the processor's instruction and through the C
// library's fma: the same answers to the last bit, as a machine without the instruction gets.
TEST_P(Solves, GiveTheSameAnswerWithAndWithoutTheProcessorsFusedMultiplyAdd) {
  const SparseMatrix m = GetParam().pattern.Matrix();
  SparseLu lu;
  Factors factors;
  ASSERT_TRUE(FactorAndExtract(m, lu, factors));
  Factors library = factors;
  library.UseLibraryFma();
  for (double scale : {1.0, -3.5, 1e-7}) {
    std::vector<double> hardware(m.n), software(m.n);
    for (int k = 0; k < m.n; ++k) hardware[k] = software[k] = scale * (std::sin(0.77 * k) + 0.3);
    factors.Solve(hardware.data());
    library.Solve(software.data());
    for (int k = 0; k < m.n; ++k) ASSERT_EQ(software[k], hardware[k]) << "unknown " << k;
  }
}

// Factors of one pattern with other values, out of one solver: the order of their operations is
// found once and kept, with every value taken afresh.
TEST_P(Solves, FactorsOfNewValuesKeepTheOrderButNotTheValues) {
  const Triplets pattern = GetParam().pattern;
  SparseMatrix first = pattern.Matrix(), second = first;
  for (int j = 0; j < second.n; ++j)
    for (int t = second.ap[j]; t < second.ap[j + 1]; ++t)
      if (second.ai[t] == j) second.ax[t] *= 3.0;
  std::vector<double> x(second.n);
  for (int k = 0; k < second.n; ++k) x[k] = 2.0 - std::sin(0.53 * k);
  const std::vector<double> b = Times(second, x);
  SparseLu kept, fresh;
  Factors before, after, alone;
  ASSERT_TRUE(FactorAndExtract(first, kept, before));
  ASSERT_TRUE(FactorAndExtract(second, kept, after));
  ASSERT_TRUE(FactorAndExtract(second, fresh, alone));
  std::vector<double> ours = b, theirs = b;
  after.Solve(ours.data());
  alone.Solve(theirs.data());
  for (int k = 0; k < second.n; ++k) {
    ASSERT_NEAR(ours[k], x[k], 1e-9 * (1.0 + std::abs(x[k]))) << "unknown " << k;
    ASSERT_EQ(ours[k], theirs[k]) << "unknown " << k;
  }
}

// Values that make the solver pivot elsewhere give factors of another structure, and those get
// an order of their own.
TEST(Factors, PivotsElsewhereGetTheirOwnOrder) {
  auto pair = [](double diagonal, double across) {
    Triplets t;
    t.n = 2;
    t.Add(0, 0, diagonal), t.Add(1, 1, diagonal), t.Add(0, 1, across), t.Add(1, 0, across);
    return t.Matrix();
  };
  SparseLu lu;
  Factors before, after;
  ASSERT_TRUE(FactorAndExtract(pair(1.0, 0.5), lu, before));
  const SparseMatrix swapped = pair(1e-6, 1.0);
  ASSERT_TRUE(FactorAndExtract(swapped, lu, after));
  const std::vector<double> x{0.75, -2.0};
  std::vector<double> b = Times(swapped, x);
  after.Solve(b.data());
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(b[k], x[k], 1e-12) << "unknown " << k;
}

Triplets Single() {
  Triplets one;
  one.n = 1;
  one.Add(0, 0, 4.0);
  return one;
}

// A factorization made again in the kept pivot order gives the fresh one's factors to the last bit,
// and is made only where the fresh one keeps that order: not where the diagonal has grown weak,
// nor after a factorization that pivoted off the diagonal.
TEST(Factors, FactoredAgainOnlyWhereAFreshFactorizationKeepsThePivots) {
  struct Again {
    std::string name;
    Triplets pattern;
    double diagonalScale;
    bool again;
  };
  const Again cases[] = {
      {"one", Single(), 0.5, true},
      {"ladder stiffer", Ladder(500), 3.0, true},
      {"ladder softer", Ladder(500), 0.6, true},
      {"mesh", Mesh(12), 5.0, true},
      {"ladder with weak diagonals", Ladder(500), 1e-6, false},
      {"unsymmetric", Unsymmetric(80, 7), 3.0, false},
  };
  for (const Again& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseMatrix first = c.pattern.Matrix();
    SparseMatrix second = first;
    for (int j = 0; j < second.n; ++j)
      for (int t = second.ap[j]; t < second.ap[j + 1]; ++t)
        if (second.ai[t] == j) second.ax[t] *= c.diagonalScale;
    SparseLu kept, fresh;
    Factors before, after, alone;
    ASSERT_TRUE(FactorAndExtract(first, kept, before));
    const bool again = kept.FactorAgain(second);
    EXPECT_EQ(again, c.again);
    EXPECT_EQ(kept.Factored(), again);
    int column = 0;
    if (!again) {
      ASSERT_EQ(kept.Factor(second, column), SparseLu::Status::Ok);
    }
    ASSERT_TRUE(kept.Extract(after));
    ASSERT_TRUE(FactorAndExtract(second, fresh, alone));
    std::vector<double> x(second.n);
    for (int k = 0; k < second.n; ++k) x[k] = 1.25 + std::cos(0.41 * k);
    // Through the factors taken out and through the solver's own solve.
    std::vector<double> ours = Times(second, x), theirs = ours, keptSolver = ours;
    std::vector<double> freshSolver = ours;
    after.Solve(ours.data());
    alone.Solve(theirs.data());
    kept.Solve(keptSolver.data());
    fresh.Solve(freshSolver.data());
    for (int k = 0; k < second.n; ++k) {
      ASSERT_EQ(ours[k], theirs[k]) << "unknown " << k;
      ASSERT_EQ(keptSolver[k], freshSolver[k]) << "unknown " << k;
      ASSERT_NEAR(ours[k], x[k], 1e-6 * (1.0 + std::abs(x[k]))) << "unknown " << k;
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& param) { return param.param.name; }

// One request of a run to the step solver: the matrix of a step of this alpha, and what it is to
// the solver. Once: the operating point's, whose values differ from a step's of the same alpha.
struct Request {
  double alpha;
  StepSolver::Use use;
};
struct Sequence {
  std::string name;
  std::vector<Request> requests;
};

// Whatever the solver keeps, every solve answers the matrix the request names, fast or plain.
TEST(StepSolver, EverySequenceOfRequestsSolvesTheMatrixItNames) {
  using Use = StepSolver::Use;
  const std::vector<Sequence> sequences = {
      {"one length", {{2, Use::Kept}, {2, Use::Kept}, {2, Use::Kept}}},
      {"back to an older length",
       {{2, Use::Kept},
        {4, Use::Kept},
        {8, Use::Kept},
        {2, Use::Kept},
        {8, Use::Kept},
        {4, Use::Kept}}},
      {"more lengths than are kept",
       {{1, Use::Kept},
        {2, Use::Kept},
        {3, Use::Kept},
        {4, Use::Kept},
        {5, Use::Kept},
        {1, Use::Kept},
        {5, Use::Kept},
        {2, Use::Kept}}},
      {"the only solve of a length between kept ones",
       {{2, Use::Kept}, {2, Use::Once}, {2, Use::Kept}, {3, Use::Once}, {3, Use::Kept}}},
  };
  const std::vector<Case> patterns = {{"ladder", Ladder(30)}, {"mesh", Mesh(5)}};
  for (const Case& pattern : patterns) {
    const SparseMatrix base = pattern.pattern.Matrix();
    for (bool plain : {false, true})
      for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(pattern.name + ", " + sequence.name + (plain ? ", plain" : ""));
        StepSolver solver(Ordering::Shallow, plain);
        SparseMatrix m = base;
        ASSERT_TRUE(solver.Analyze(m));
        // A step of alpha adds alpha to every diagonal; the only solve of a length adds as much
        // again, so that factors kept for the length would give a wrong answer.
        struct Made {
          const SparseMatrix* base;
          SparseMatrix* m;
          Request request;
        } made{&base, &m, {}};
        auto values = [](void* owner) {
          auto* w = static_cast<Made*>(owner);
          w->m->ax = w->base->ax;
          const double add = w->request.use == Use::Once ? 2 * w->request.alpha : w->request.alpha;
          for (int j = 0; j < w->m->n; ++j)
            for (int t = w->m->ap[j]; t < w->m->ap[j + 1]; ++t)
              if (w->m->ai[t] == j) w->m->ax[t] += add;
        };
        for (size_t r = 0; r < sequence.requests.size(); ++r) {
          made.request = sequence.requests[r];
          SparseMatrix expected = base;
          Made own{&base, &expected, made.request};
          values(&own);
          std::vector<double> x(base.n);
          for (int k = 0; k < base.n; ++k) x[k] = 1.0 + 0.25 * ((k + static_cast<int>(r)) % 5);
          const std::vector<double> b = Times(expected, x);
          std::vector<double> work(StepSolver::WorkSize(base.n), 0.0);
          std::copy(b.begin(), b.end(), work.begin());
          int detail = 0;
          ASSERT_EQ(solver.Solve(m, made.request.alpha, made.request.use, {values, &made},
                                 work.data(), detail),
                    StepSolver::Status::Ok)
              << "request " << r;
          for (int k = 0; k < base.n; ++k)
            ASSERT_NEAR(work[k], x[k], 1e-9) << "request " << r << ", unknown " << k;
        }
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Matrices, Solves,
                         ::testing::Values(Case{"one", Single()}, Case{"ladder3", Ladder(3)},
                                           Case{"ladder500", Ladder(500)}, Case{"mesh12", Mesh(12)},
                                           Case{"unsymmetric40", Unsymmetric(8, 1)},
                                           Case{"unsymmetric400", Unsymmetric(80, 7)}),
                         CaseName);

struct Shape {
  size_t entries, steps;
  int lanes, shallowBlocks;
};

Shape ShapeOf(const SparseMatrix& m, Ordering ordering) {
  SparseLu lu(ordering);
  Factors factors;
  EXPECT_TRUE(FactorAndExtract(m, lu, factors));
  return {factors.Entries(), factors.Steps(), factors.Lanes(), lu.ShallowBlocks()};
}

// A chain is eliminated from both ends: no more fill, two lanes, half the steps.
TEST(Ordering, ChainIsSolvedFromBothEndsWithTheSameFill) {
  const SparseMatrix m = Ladder(1000).Matrix();
  const Shape shallow = ShapeOf(m, Ordering::Shallow), fill = ShapeOf(m, Ordering::MinimumFill);
  EXPECT_EQ(shallow.shallowBlocks, 1);
  EXPECT_EQ(fill.shallowBlocks, 0);
  EXPECT_EQ(shallow.entries, fill.entries);
  EXPECT_EQ(shallow.lanes, 2);
  EXPECT_EQ(fill.lanes, 1);
  EXPECT_LT(shallow.steps, fill.steps * 6 / 10);
}

// The start value of an unknown whose answer's slot a block solved earlier writes is set aside
// before the solve; within one block none is.
TEST(InPlace, SetsAsideOnlyWhatAnEarlierBlockOverwrites) {
  SparseLu lu;
  Factors one, blocks;
  Triplets chain;
  chain.n = 40;
  for (int k = 1; k < chain.n; ++k) chain.Conductance(k - 1, k, 1.0), chain.Add(k, k, 0.5);
  chain.Add(0, 0, 0.5);
  ASSERT_TRUE(FactorAndExtract(chain.Matrix(), lu, one));
  EXPECT_EQ(one.SetAside(), 0u);
  // The ladder's source fixes its node alone: a block of its own, solved first.
  ASSERT_TRUE(FactorAndExtract(Ladder(40).Matrix(), lu, blocks));
  EXPECT_GT(blocks.SetAside(), 0u);
}

// Where the shallow ordering would cost fill, the solver's ordering stays.
TEST(Ordering, MeshKeepsTheLeastFill) {
  const SparseMatrix m = Mesh(30).Matrix();
  const Shape shallow = ShapeOf(m, Ordering::Shallow), fill = ShapeOf(m, Ordering::MinimumFill);
  EXPECT_LE(shallow.entries, fill.entries);
  EXPECT_GT(shallow.lanes, 1);  // a mesh has independent chains under either ordering
}

// A block's pattern from its graph's edges, as a matrix may hold it: each link on one side or
// both, some twice, the diagonal or not, the rows of a column in any order.
SparseMatrix BlockOf(int n, const std::vector<std::pair<int, int>>& edges, std::mt19937& random) {
  std::vector<std::vector<int>> rows(n);
  std::uniform_int_distribution<int> pick(0, 5);
  for (int v = 0; v < n; ++v)
    if (pick(random) != 0) rows[v].push_back(v);
  for (auto [u, v] : edges) {
    const int how = pick(random);
    if (how != 1) rows[v].push_back(u);
    if (how != 2) rows[u].push_back(v);
    if (how == 3) rows[v].push_back(u);
  }
  SparseMatrix m;
  m.n = n;
  m.ap.push_back(0);
  for (auto& column : rows) {
    std::shuffle(column.begin(), column.end(), random);
    m.ai.insert(m.ai.end(), column.begin(), column.end());
    m.ap.push_back(static_cast<int>(m.ai.size()));
  }
  return m;
}

// A chain's shallow ordering is found from its pattern without the searches every other block
// takes: the same order, estimate and choice come out of both ways, for chains of every small
// length and some long ones numbered at random, and for graphs that are almost chains.
TEST(Ordering, ChainFoundFromItsPatternOrdersAsTheSearchDoes) {
  std::mt19937 random(13);
  auto chain = [&](int n) {
    std::vector<int> label(n);
    std::iota(label.begin(), label.end(), 0);
    if (random() % 4 != 0) std::shuffle(label.begin(), label.end(), random);
    std::vector<std::pair<int, int>> edges;
    for (int k = 1; k < n; ++k) edges.push_back({label[k - 1], label[k]});
    return edges;
  };
  struct Graph {
    std::string name;
    int n;
    std::vector<std::pair<int, int>> edges;
    bool chain;
  };
  std::vector<Graph> graphs;
  for (int n = 2; n <= 40; ++n)
    for (int copy = 0; copy < 6; ++copy) graphs.push_back({"chain", n, chain(n), true});
  for (int n : {101, 1000, 1001, 4096})
    for (int copy = 0; copy < 3; ++copy) graphs.push_back({"chain", n, chain(n), true});
  for (int n : {4, 5, 9, 30, 31, 500}) {
    const int last = n - 1;
    auto ring = chain(n);
    ring.push_back({ring.back().second, ring.front().first});
    graphs.push_back({"ring", n, ring, false});
    auto chord = chain(n);
    chord.push_back({chord.front().first, chord[n / 2 - 1].second});
    graphs.push_back({"chord", n, chord, false});
    auto twoChains = chain(n);
    twoChains.erase(twoChains.begin() + (n - 1) / 2);
    graphs.push_back({"two chains", n, twoChains, false});
    auto branch = chain(last);  // a chain of n - 1 and a twig at its middle
    branch.push_back({branch[(last - 1) / 2].first, last});
    graphs.push_back({"branch", n, branch, false});
    auto alone = chain(last);
    graphs.push_back({"chain and one alone", n, alone, false});
  }
  for (const Graph& g : graphs) {
    SCOPED_TRACE(g.name + " of " + std::to_string(g.n));
    const SparseMatrix m = BlockOf(g.n, g.edges, random);
    const BlockOrdering direct = OrderOneBlock(m.n, m.ap.data(), m.ai.data(), Ordering::Shallow);
    const BlockOrdering searched =
        OrderOneBlock(m.n, m.ap.data(), m.ai.data(), Ordering::Shallow, false);
    EXPECT_GT(searched.estimate, 0);
    EXPECT_EQ(direct.perm, searched.perm);
    EXPECT_EQ(direct.estimate, searched.estimate);
    EXPECT_EQ(direct.shallow, searched.shallow);
    if (g.chain && g.n >= 5) {
      EXPECT_TRUE(searched.shallow);
    }
  }
}

// The entries below the diagonal and the height of the elimination tree of a symmetric
// elimination of m's graph in the order perm, one unknown after another on explicit sets of
// neighbours: an unknown's parent is its neighbour eliminated first after it.
std::pair<size_t, int> Eliminate(const SparseMatrix& m, const std::vector<int>& perm) {
  std::vector<std::set<int>> near(m.n);
  for (int j = 0; j < m.n; ++j)
    for (int t = m.ap[j]; t < m.ap[j + 1]; ++t)
      if (m.ai[t] != j) near[m.ai[t]].insert(j), near[j].insert(m.ai[t]);
  std::vector<int> position(m.n), height(m.n, 1);
  for (int k = 0; k < m.n; ++k) position[perm[k]] = k;
  size_t fill = 0;
  int tallest = m.n > 0 ? 1 : 0;
  for (int v : perm) {
    fill += near[v].size();
    int parent = -1;
    for (int u : near[v]) {
      near[u].erase(v);
      for (int w : near[v])
        if (w != u) near[u].insert(w);
      if (parent < 0 || position[u] < position[parent]) parent = u;
    }
    if (parent >= 0) {
      height[parent] = std::max(height[parent], height[v] + 1);
      tallest = std::max(tallest, height[parent]);
    }
  }
  return {fill, tallest};
}

// A block keeps the solver's minimum-fill ordering unless the shallow one has no more fill and a
// lower tree where the solver's tree is taller than a quarter of the block, on meshes, trees
// broad and tall, chains with twigs and sparse graphs at random.
TEST(Ordering, ShallowOrderingHasNoMoreFillAndALowerTree) {
  std::mt19937 random(29);
  struct Graph {
    std::string name;
    int n;
    std::vector<std::pair<int, int>> edges;
  };
  std::vector<Graph> graphs;
  for (int side : {4, 7, 12, 17}) {
    Graph mesh{"mesh", side * side, {}};
    for (int k = 0; k < mesh.n; ++k) {
      if (k % side + 1 < side) mesh.edges.push_back({k, k + 1});
      if (k + side < mesh.n) mesh.edges.push_back({k, k + side});
    }
    graphs.push_back(mesh);
  }
  for (int n : {12, 40, 150, 300}) {
    Graph broad{"tree", n, {}}, tall{"tall tree", n, {}}, twigs{"chain with twigs", n, {}};
    for (int k = 1; k < n; ++k) {
      broad.edges.push_back({static_cast<int>(random() % k), k});
      tall.edges.push_back({std::max(0, k - 1 - static_cast<int>(random() % 3)), k});
      twigs.edges.push_back({k % 9 == 0 ? k - 2 : k - 1, k});
    }
    Graph sparse{"sparse", n, {}};
    for (int e = 0; e < 3 * n / 2; ++e) {
      const int u = static_cast<int>(random() % n), v = static_cast<int>(random() % n);
      if (u != v) sparse.edges.push_back({u, v});
    }
    for (const Graph& g : {broad, tall, twigs, sparse}) graphs.push_back(g);
  }
  int shallowBlocks = 0;
  for (const Graph& g : graphs) {
    SCOPED_TRACE(g.name + " of " + std::to_string(g.n));
    const SparseMatrix m = BlockOf(g.n, g.edges, random);
    const BlockOrdering fill = OrderOneBlock(m.n, m.ap.data(), m.ai.data(), Ordering::MinimumFill);
    const BlockOrdering chosen = OrderOneBlock(m.n, m.ap.data(), m.ai.data(), Ordering::Shallow);
    ASSERT_GT(fill.estimate, 0);
    if (!chosen.shallow) {
      EXPECT_EQ(chosen.perm, fill.perm);
      EXPECT_EQ(chosen.estimate, fill.estimate);
      continue;
    }
    ++shallowBlocks;
    std::vector<int> sorted = chosen.perm;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> every(m.n);
    std::iota(every.begin(), every.end(), 0);
    ASSERT_EQ(sorted, every);
    const auto [fillEntries, fillHeight] = Eliminate(m, fill.perm);
    const auto [entries, height] = Eliminate(m, chosen.perm);
    EXPECT_GT(fillHeight, m.n / 4);
    EXPECT_LT(height, fillHeight);
    EXPECT_LE(entries, static_cast<size_t>(fill.estimate - m.n));
    EXPECT_EQ(chosen.estimate, static_cast<int>(entries) + m.n);
  }
  EXPECT_GT(shallowBlocks, 0);
  EXPECT_LT(shallowBlocks, static_cast<int>(graphs.size()));
}

// A matrix without a pivot in some column names that column, under either ordering.
TEST(Ordering, SingularMatrixNamesTheColumnWithoutAPivot) {
  for (Ordering ordering : {Ordering::Shallow, Ordering::MinimumFill}) {
    Triplets t = Ladder(20);
    // Unknown 9's column keeps its pattern but holds only zeros.
    t.at[{9, 8}] = t.at[{9, 9}] = t.at[{9, 10}] = 0.0;
    const SparseMatrix m = t.Matrix();
    SparseLu lu(ordering);
    ASSERT_TRUE(lu.Analyze(m));
    int column = -1;
    EXPECT_EQ(lu.Factor(m, column), SparseLu::Status::Singular);
    EXPECT_EQ(column, 9);
  }
}

}  // namespace
}  // namespace corvex
