#include "solver.h"

#include <algorithm>

namespace corvex {

namespace {

constexpr double kMinRcond = 1e-13;  // below it a kept pivot order is given up
constexpr size_t kKept = 4;          // lengths of step whose factors are kept

}  // namespace

StepSolver::StepSolver(Ordering ordering, bool plain)
    : lu_(plain ? Ordering::MinimumFill : ordering), plain_(plain) {}

void StepSolver::Forget() {
  lu_.Forget();
  kept_.clear();
  Newest();
  plainAlpha_ = -1.0;
}

void StepSolver::Newest() {
  newest_ = kept_.empty() ? nullptr : kept_.front().second.get();
  newestAlpha_ = kept_.empty() ? std::numeric_limits<double>::quiet_NaN() : kept_.front().first;
}

StepSolver::Status StepSolver::Factor(const SparseMatrix& m, int& detail) {
  switch (lu_.Factor(m, detail)) {
    case SparseLu::Status::Ok:
      return Status::Ok;
    case SparseLu::Status::Singular:
      return Status::Singular;
    case SparseLu::Status::Failed:
      return Status::Failed;
  }
  return Status::Failed;
}

StepSolver::Status StepSolver::SolveAfresh(SparseMatrix& m, double alpha, Use use, Values values,
                                           double* b, int& detail) {
  if (use == Use::Iterate) {
    // A pivot order kept from an earlier iterate can go bad as junctions switch.
    if (!lu_.Refactor(m, kMinRcond))
      if (Status s = Factor(m, detail); s != Status::Ok) return s;
    lu_.Solve(b);
    return Status::Ok;
  }
  if (plain_) return SolvePlain(m, alpha, use, values, b, detail);
  if (use == Use::Kept) {
    auto hit =
        std::find_if(kept_.begin(), kept_.end(), [&](const auto& f) { return f.first == alpha; });
    if (hit != kept_.end()) {
      std::rotate(kept_.begin(), hit, hit + 1);
      Newest();
      kept_.front().second->SolveInPlace(b);
      return Status::Ok;
    }
  }
  values.make(values.owner);
  // The solver's factorization stays, for the next length of step to be factored again in its
  // pivot order where that is the one a fresh factorization would take.
  if (!lu_.FactorAgain(m))
    if (Status s = Factor(m, detail); s != Status::Ok) return s;
  if (use == Use::Once) {  // taking the factors out of the solver costs more than its own solve
    lu_.Solve(b);
    return Status::Ok;
  }
  auto fresh = std::make_unique<Factors>();
  if (!lu_.Extract(*fresh)) return Status::NotHandedOut;
  fresh->SolveInPlace(b);
  if (kept_.size() == kKept) kept_.pop_back();
  kept_.insert(kept_.begin(), {alpha, std::move(fresh)});
  Newest();
  return Status::Ok;
}

// The reference: a fresh factorization whenever the length of step changes, and the solver's
// own solve.
StepSolver::Status StepSolver::SolvePlain(SparseMatrix& m, double alpha, Use use, Values values,
                                          double* b, int& detail) {
  if (use == Use::Once || alpha != plainAlpha_ || !lu_.Factored()) {
    values.make(values.owner);
    plainAlpha_ = -1.0;
    if (Status s = Factor(m, detail); s != Status::Ok) return s;
    if (use != Use::Once) plainAlpha_ = alpha;
  }
  lu_.Solve(b);
  return Status::Ok;
}

}  // namespace corvex
