// The run's matrix solved for one right-hand side after another. Which factorization a solve
// takes (factors kept from an earlier step of the same length, the solver's own made again in a
// kept pivot order, or a fresh one) is this layer's business alone: the caller names the matrix
// by its alpha and makes its values when asked to.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "sparse.h"

namespace corvex {

class StepSolver {
 public:
  // plain: the reference paths, a fresh factorization in the solver's minimum-fill order
  // whenever the matrix changes and the solver's own solve.
  StepSolver(Ordering ordering, bool plain);

  // What the matrix of a solve is to the solver.
  enum class Use {
    Kept,     // it may come again, by the same alpha, with the same values
    Once,     // the only solve with it (the operating point's)
    Iterate,  // new values at every solve, already made (a Newton iteration)
  };
  enum class Status { Ok, Singular, Failed, NotHandedOut };
  // Makes the matrix's values into m, when the solver needs them.
  struct Values {
    void (*make)(void* owner);
    void* owner;
  };

  bool Analyze(const SparseMatrix& m) { return lu_.Analyze(m); }
  // The doubles a right-hand side needs for Solve with n unknowns: the solve may work in the
  // slots after it, which must be zeros at first and are written by solves only.
  static size_t WorkSize(int n) { return Factors::WorkSize(n); }
  // Solves m x = b in place, m named by alpha; on Singular, detail is the unknown without a pivot
  // (or -1), on Failed the solver's status code.
  Status Solve(SparseMatrix& m, double alpha, Use use, Values values, double* b, int& detail) {
    if (use == Use::Kept && alpha == newestAlpha_) {
      newest_->SolveInPlace(b);
      return Status::Ok;
    }
    return SolveAfresh(m, alpha, use, values, b, detail);
  }
  // Forgets every factorization.
  void Forget();
  // For benchmarks: the solver, whose analysis and last factorization this layer keeps.
  SparseLu& Lu() { return lu_; }

 private:
  Status SolveAfresh(SparseMatrix& m, double alpha, Use use, Values values, double* b, int& detail);
  Status SolvePlain(SparseMatrix& m, double alpha, Use use, Values values, double* b, int& detail);
  Status Factor(const SparseMatrix& m, int& detail);
  // Keeps newest_ and newestAlpha_ those of the front of kept_.
  void Newest();

  SparseLu lu_;
  const bool plain_;
  // Factors taken out of the solver for the last four lengths of step (by alpha), newest first.
  std::vector<std::pair<double, std::unique_ptr<Factors>>> kept_;
  // The newest of them, looked at first, and its alpha (NaN: none, and always on the plain path).
  const Factors* newest_ = nullptr;
  double newestAlpha_ = std::numeric_limits<double>::quiet_NaN();
  double plainAlpha_ = -1.0;  // of the solver's factorization on the plain path (-1: none)
};

}  // namespace corvex
