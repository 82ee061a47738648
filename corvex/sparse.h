// The sparse direct solver (KLU of SuiteSparse) behind one owning handle, and its factors taken
// out into plain arrays for the many solves of a linear circuit.
#pragma once

#include <memory>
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
  // Solves A x = b in place.
  void Solve(double* b) const;

  // For benchmarks and tests: operations run side by side, steps of them, and the entries of
  // L, U and F.
  int Lanes() const { return lanes_; }
  size_t Steps() const { return lanes_ ? ops_.size() / static_cast<size_t>(lanes_) : 0; }
  size_t Entries() const { return factorEntries_; }

  // One operation: work[dst] gets work[src] * mult - carry * (the value the same lane found
  // last) - the entries from the previous operation's end to this one's.
  struct Op {
    int src, dst, end;
    double mult, carry;
  };
  struct Entry {
    double value;
    int slot;  // into work
  };

 private:
  friend class SparseLu;
  // False when the factors do not have the triangular shape they must have.
  bool Build(int n, const std::vector<int>& lp, const std::vector<int>& li,
             const std::vector<double>& lx, const std::vector<int>& up, const std::vector<int>& ui,
             const std::vector<double>& ux, const std::vector<int>& fp, const std::vector<int>& fi,
             const std::vector<double>& fx, const std::vector<int>& p, const std::vector<int>& q,
             const std::vector<double>& rs);

  int n_ = 0;
  int lanes_ = 0;
  bool fma_ = false;
  size_t factorEntries_ = 0;
  std::vector<Op> ops_;    // lanes_ operations per step
  std::vector<int> runs_;  // steps with entries, or (negative) without, one run after the other
  std::vector<Entry> entries_;
  // Forward values, final values in the order of b, a copy of b, a slot that stays 0 and one that
  // takes what padding writes.
  mutable std::vector<double> work_;
};

// How the solver orders each diagonal block of the matrix before factoring it.
enum class Ordering {
  // The solver's minimum-fill ordering, or one with no more fill whose elimination tree is
  // shallower, whichever solves faster: chains of unknowns eliminated from both ends.
  Shallow,
  // The solver's own minimum-fill ordering.
  MinimumFill,
};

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
