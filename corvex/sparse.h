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

// A factorization out of the solver: (R\A)(P,Q) = L U + F with unit lower L and upper U block
// diagonal, F above the blocks. Stored by rows, so each unknown is one dot product kept in a
// register.
class Factors {
 public:
  // Solves A x = b in place.
  void Solve(double* b) const;

 private:
  friend class SparseLu;
  int n_ = 0;
  std::vector<int> blocks_, p_, q_;
  struct Rows {
    std::vector<int> start, col;
    std::vector<double> value;
  } l_, u_, f_;
  std::vector<double> pivotInverse_;
  std::vector<double> scaleInverse_;  // by permuted row, as the solver hands the scale factors out
  mutable std::vector<double> z_;
};

// The solver's objects for one matrix pattern: its analysis and at most one numeric
// factorization, freed with it.
class SparseLu {
 public:
  SparseLu();
  ~SparseLu();
  SparseLu(const SparseLu&) = delete;
  SparseLu& operator=(const SparseLu&) = delete;

  // Orders the pattern of m; false when the solver cannot.
  bool Analyze(const SparseMatrix& m);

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
