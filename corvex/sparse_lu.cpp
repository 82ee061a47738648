// The sparse solver's wrapper: its analysis with the shallow ordering hooked in, fresh and kept
// factorizations, and the factors handed out as plain arrays with their solve schedule.
#include <algorithm>
#include <cmath>

#include "ordering.h"
#include "schedule.h"
#include "sparse.h"

extern "C" {
#include <klu.h>
}

namespace corvex {

namespace {

// The solver's hook for ordering one diagonal block.
int OrderBlock(int n, int* ap, int* ai, int* perm, klu_common* common) {
  return OrderBlockWith(n, ap, ai, perm, *static_cast<OrderingChoice*>(common->user_data));
}

}  // namespace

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
}  // namespace corvex
