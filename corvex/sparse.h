// The sparse direct solver (KLU of SuiteSparse) behind one owning handle, and its factors taken
// out into plain arrays for the many solves of a linear circuit.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvex {

// A square matrix in compressed columns, as the solver takes it.
struct SparseMatrix {
  int n = 0;
  std::vector<int> ap, ai;  // column starts, row of every entry
  std::vector<double> ax;   // values
};

// A factorization out of the solver, (R\A)(P,Q) = L U + F with unit lower L and upper U block
// diagonal and F above the blocks, turned into one list of row operations: every unknown once
// forward through L and F, once backward through U. Each operation is an unknown's start value
// less a dot product with unknowns already found. The list is ordered so that up to four
// independent chains of operations run side by side, each carrying the value it found last in a
// register into its next operation: a chain of circuit unknowns is bound by the latency of one
// multiply and subtract per unknown, and independent chains overlap in the processor.
class Factors {
 public:
  // The doubles a vector needs for SolveInPlace with n unknowns: b, the slot after it, which the
  // solve leaves alone, and the solve's own values.
  static size_t WorkSize(int n) { return 3 * static_cast<size_t>(n) + 3; }

  // Solves A x = b in place.
  void Solve(double* b) const;
  // The same with b in the first n of WorkSize doubles, zeros at first, whose slots after the
  // one after b only solves write: the solve works in them, without copying b in and the answer
  // out.
  void SolveInPlace(double* work) const;

  // For benchmarks and tests: operations run side by side, steps of them, the entries of L, U
  // and F, and how many start values are set aside before the solve, as their slots take an
  // answer before they are read (in a block solved after another).
  int Lanes() const { return lanes_; }
  size_t Steps() const { return lanes_ ? ops_.size() / static_cast<size_t>(lanes_) : 0; }
  size_t Entries() const { return factorEntries_; }
  size_t SetAside() const { return aside_.size(); }
  // For tests: the solve's fused multiply-adds through the C library's fma rather than the
  // processor's instruction; both round once, so the answers stay the same to the last bit.
  void UseLibraryFma() { hardwareFma_ = false; }

  // One operation: work[dst] gets work[src] * mult - carry * (the value the same lane found
  // last) - the entries from the previous operation's end to its own (kept apart in ends_,
  // which steps without entries never read).
  struct Op {
    int src, dst;
    double mult, carry;
  };
  struct Entry {
    double value;
    int slot;  // into work
  };

  // Factors as the solver hands them out: L with its unit diagonal, F and U in compressed
  // columns, the pivot order of the rows (p) and of the columns (q), and the rows' scale
  // factors.
  struct Triangular {
    int n = 0;
    std::vector<int> lp, li, fp, fi, up, ui, p, q;
    std::vector<double> values;  // of L, then F, then U, in the order of li, fi and ui
    std::vector<double> rs;
    bool SameStructure(const Triangular& o) const {
      return n == o.n && lp == o.lp && li == o.li && fp == o.fp && fi == o.fi && up == o.up &&
             ui == o.ui && p == o.p && q == o.q;
    }
  };
  // Factors of t with a schedule of their own; false when t does not have the triangular shape
  // factors have.
  static bool From(const Triangular& t, Factors& out);
  // The operations and their order for factors of a structure (see schedule.h).
  struct Plan;

  // The schedule as it runs, for tests that compare two.
  struct View {
    std::span<const Op> ops;
    std::span<const int> ends, runs;
    std::span<const Entry> entries;
    std::span<const int> aside;
  };
  View Schedule() const { return {ops_, ends_, runs_, entries_, aside_}; }

 private:
  friend class SparseLu;
  // The operations and their order for factors of t's structure, with where their values come
  // from; false when the factors do not have the triangular shape they must have.
  static bool Build(const Triangular& t, Plan& plan);
  // These factors: the plan's operations with the values of t, which has the plan's structure.
  void Fill(const Plan& plan, const Triangular& t);
  void Run(double* work) const;

  int n_ = 0;
  int lanes_ = 0;
  bool hardwareFma_ = false;
  size_t factorEntries_ = 0;
  std::vector<Op> ops_;    // lanes_ operations per step
  std::vector<int> ends_;  // of every operation's entries
  std::vector<int> runs_;  // steps with entries, or (negative) without, one run after the other
  std::vector<Entry> entries_;
  std::vector<int> aside_;            // the slots of b copied aside first
  mutable std::vector<double> work_;  // for Solve, made on its first call
};

// How the solver orders each diagonal block of the matrix before factoring it.
enum class Ordering {
  // The solver's minimum-fill ordering, or one with no more fill whose elimination tree is
  // shallower, whichever solves faster: chains of unknowns eliminated from both ends.
  Shallow,
  // The solver's own minimum-fill ordering.
  MinimumFill,
};

// One diagonal block (n unknowns, compressed columns) ordered as the analysis orders it: perm[k]
// is the k-th unknown eliminated, estimate the solver's estimate of L's entries (0: failed), and
// shallow whether the shallow ordering was taken. A chain's shallow ordering is found straight
// from its pattern unless chains is false, which searches for it as for any other block.
struct BlockOrdering {
  std::vector<int> perm;
  int estimate = 0;
  bool shallow = false;
};
BlockOrdering OrderOneBlock(int n, const int* ap, const int* ai, Ordering ordering,
                            bool chains = true);

// The solver's objects for one matrix pattern: its analysis and at most one numeric
// factorization, freed with it.
class SparseLu {
 public:
  explicit SparseLu(Ordering ordering = Ordering::Shallow);
  ~SparseLu();
  SparseLu(const SparseLu&) = delete;
  SparseLu& operator=(const SparseLu&) = delete;

  // Orders the pattern of m; false when the solver cannot.
  bool Analyze(const SparseMatrix& m);
  // Diagonal blocks of more than one unknown ordered by the analysis, and how many of them took
  // the shallow ordering.
  int OrderedBlocks() const;
  int ShallowBlocks() const;

  enum class Status { Ok, Singular, Failed };
  // A fresh factorization of m's values. On Singular, column is the unknown that has no pivot
  // (or -1); on Failed, the solver's status code.
  Status Factor(const SparseMatrix& m, int& column);
  // Factors m's values again with the kept pivot order; false when there is none or it has gone
  // bad (a failure or a tiny reciprocal condition number), which leaves no factorization.
  bool Refactor(const SparseMatrix& m, double minRcond);
  // Factors m's values in the pivot order of the present factorization, when a fresh one would
  // take that order too: every pivot was on the diagonal and stays well above the rest of its
  // column. The factors are then Factor's to the last bit, at a fraction of its cost (no search
  // for the structure, no fresh memory). False, leaving no factorization, otherwise.
  bool FactorAgain(const SparseMatrix& m);
  bool Factored() const;
  // Frees the factorization (the analysis stays).
  void Forget();
  // Solves with the present factorization, b in place.
  void Solve(double* b);
  // The present factorization as plain arrays; false when the solver cannot hand it out.
  bool Extract(Factors& out);

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
};

}  // namespace corvex
