#include "sparse.h"

#include <algorithm>

extern "C" {
#include <klu.h>
}

namespace corvex {

struct SparseLu::Handles {
  klu_common common;
  klu_symbolic* symbolic = nullptr;
  klu_numeric* numeric = nullptr;

  Handles() { klu_defaults(&common); }
  ~Handles() {
    if (numeric) klu_free_numeric(&numeric, &common);
    if (symbolic) klu_free_symbolic(&symbolic, &common);
  }
  void FreeNumeric() {
    if (numeric) klu_free_numeric(&numeric, &common);
  }
};

SparseLu::SparseLu() : h_(std::make_unique<Handles>()) {}

SparseLu::~SparseLu() = default;

bool SparseLu::Analyze(const SparseMatrix& m) {
  h_->FreeNumeric();
  if (h_->symbolic) klu_free_symbolic(&h_->symbolic, &h_->common);
  h_->symbolic =
      klu_analyze(m.n, const_cast<int*>(m.ap.data()), const_cast<int*>(m.ai.data()), &h_->common);
  return h_->symbolic != nullptr;
}

SparseLu::Status SparseLu::Factor(const SparseMatrix& m, int& detail) {
  h_->FreeNumeric();
  klu_common& common = h_->common;
  h_->numeric = klu_factor(const_cast<int*>(m.ap.data()), const_cast<int*>(m.ai.data()),
                           const_cast<double*>(m.ax.data()), h_->symbolic, &common);
  if (h_->numeric && common.status == KLU_OK) return Status::Ok;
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
  klu_refactor(const_cast<int*>(m.ap.data()), const_cast<int*>(m.ai.data()),
               const_cast<double*>(m.ax.data()), h_->symbolic, h_->numeric, &common);
  if (common.status != KLU_OK ||
      (klu_rcond(h_->symbolic, h_->numeric, &common), common.rcond < minRcond)) {
    h_->FreeNumeric();
    return false;
  }
  return true;
}

bool SparseLu::Factored() const { return h_->numeric != nullptr; }

void SparseLu::Forget() { h_->FreeNumeric(); }

void SparseLu::Solve(double* b) {
  klu_solve(h_->symbolic, h_->numeric, h_->symbolic->n, 1, b, &h_->common);
}

bool SparseLu::Extract(Factors& out) {
  klu_symbolic* symbolic = h_->symbolic;
  klu_numeric* numeric = h_->numeric;
  if (!symbolic || !numeric) return false;
  const int n = symbolic->n;
  out.n_ = n;
  const int nzoff = std::max(1, numeric->nzoff);
  std::vector<int> Lp(n + 1), Li(numeric->lnz), Up(n + 1), Ui(numeric->unz), Fp(n + 1), Fi(nzoff);
  std::vector<double> Lx(numeric->lnz), Ux(numeric->unz), Fx(nzoff), Rs(n);
  out.p_.resize(n), out.q_.resize(n), out.blocks_.resize(symbolic->nblocks + 1);
  if (!klu_extract(numeric, symbolic, Lp.data(), Li.data(), Lx.data(), Up.data(), Ui.data(),
                   Ux.data(), Fp.data(), Fi.data(), Fx.data(), out.p_.data(), out.q_.data(),
                   Rs.data(), out.blocks_.data(), &h_->common))
    return false;
  out.pivotInverse_.assign(n, 0.0);
  // Columns to rows, diagonals apart: L's are 1, U's are the pivots.
  auto rows = [&](const std::vector<int>& ap, const std::vector<int>& ai,
                  const std::vector<double>& ax, Factors::Rows& rowsOut, bool pivots) {
    rowsOut.start.assign(n + 1, 0);
    for (int k = 0; k < n; ++k)
      for (int t = ap[k]; t < ap[k + 1]; ++t)
        if (ai[t] != k) ++rowsOut.start[ai[t] + 1];
    for (int k = 0; k < n; ++k) rowsOut.start[k + 1] += rowsOut.start[k];
    rowsOut.col.resize(rowsOut.start[n]), rowsOut.value.resize(rowsOut.start[n]);
    std::vector<int> next(rowsOut.start.begin(), rowsOut.start.end() - 1);
    for (int k = 0; k < n; ++k)
      for (int t = ap[k]; t < ap[k + 1]; ++t) {
        if (ai[t] == k) {
          if (pivots) out.pivotInverse_[k] = 1.0 / ax[t];
          continue;
        }
        // U's rows come divided by their pivot, set already (it lies in an earlier column).
        int slot = next[ai[t]]++;
        rowsOut.col[slot] = k;
        rowsOut.value[slot] = pivots ? ax[t] * out.pivotInverse_[ai[t]] : ax[t];
      }
  };
  rows(Lp, Li, Lx, out.l_, false);
  rows(Up, Ui, Ux, out.u_, true);
  rows(Fp, Fi, Fx, out.f_, false);
  out.scaleInverse_.resize(n);
  for (int k = 0; k < n; ++k) out.scaleInverse_[k] = 1.0 / Rs[k];
  out.z_.assign(n, 0.0);
  return true;
}

void Factors::Solve(double* b) const {
  for (int blk = static_cast<int>(blocks_.size()) - 2; blk >= 0; --blk) {
    const int k1 = blocks_[blk], k2 = blocks_[blk + 1];
    // Circuit matrices are mostly chains: the unknown solved just before is the one most often
    // needed next, and is taken from a register instead of a just-stored memory cell.
    double last = 0.0;
    for (int k = k1; k < k2; ++k) {  // off the blocks, then L
      double sum = b[p_[k]] * scaleInverse_[k];
      for (int t = f_.start[k]; t < f_.start[k + 1]; ++t) sum -= f_.value[t] * z_[f_.col[t]];
      for (int t = l_.start[k]; t < l_.start[k + 1]; ++t) {
        const int c = l_.col[t];
        sum -= l_.value[t] * (c == k - 1 ? last : z_[c]);
      }
      z_[k] = last = sum;
    }
    // U's rows are divided by their pivots: the chain of unknowns carries one product each.
    last = 0.0;
    for (int k = k2 - 1; k >= k1; --k) {
      double sum = z_[k] * pivotInverse_[k];
      for (int t = u_.start[k]; t < u_.start[k + 1]; ++t) {
        const int c = u_.col[t];
        sum -= u_.value[t] * (c == k + 1 ? last : z_[c]);
      }
      z_[k] = last = sum;
    }
  }
  for (int k = 0; k < n_; ++k) b[q_[k]] = z_[k];
}

}  // namespace corvex
