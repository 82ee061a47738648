#include "transient.h"

#include "text.h"

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <klu.h>
}

namespace corvex {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kThermalVoltage = 1.380649e-23 * 300.15 / 1.602176634e-19;  // at 27 C
constexpr double kGmin = 1e-12;  // across every junction, for convergence
constexpr double kGshunt =
    1e-12;                       // node to ground in the operating point, for capacitor-only nodes
constexpr double kGforce = 1e9;  // holds .ic nodes in the operating point
constexpr double kRelTol = 1e-6;
constexpr double kVoltTol = 1e-9;
constexpr double kAmpTol = 1e-12;
constexpr int kStartParts = 10;  // substeps of the first step after a breakpoint
constexpr int kSplitParts = 8;   // a step whose Newton iteration fails is split this many ways,
constexpr int kMaxSplits = 5;    // at most this many times over

struct Pulse {
  double v1, v2, td, tr, tf, pw, per;
};

Pulse ResolvePulse(const std::vector<double>& a, double tstep, double tstop) {
  auto pick = [](double v, double fallback) { return std::isnan(v) || v <= 0.0 ? fallback : v; };
  return {a[0],
          a[1],
          std::isnan(a[2]) ? 0.0 : a[2],
          pick(a[3], tstep),
          pick(a[4], tstep),
          std::isnan(a[5]) ? tstop : a[5],
          pick(a[6], tstop)};
}

}  // namespace

double WaveValue(const Waveform& wave, double t, double tstep, double tstop) {
  switch (wave.kind) {
    case WaveKind::Dc:
    case WaveKind::External:
      return wave.dc;
    case WaveKind::Pulse: {
      Pulse p = ResolvePulse(wave.args, tstep, tstop);
      if (t < p.td) return p.v1;
      double tt = t - p.td;
      if (tt >= p.per) tt -= std::floor(tt / p.per) * p.per;
      if (tt < p.tr) return p.v1 + (p.v2 - p.v1) * tt / p.tr;
      if (tt < p.tr + p.pw) return p.v2;
      if (tt < p.tr + p.pw + p.tf) return p.v2 + (p.v1 - p.v2) * (tt - p.tr - p.pw) / p.tf;
      return p.v1;
    }
    case WaveKind::Sin: {
      const auto& a = wave.args;  // vo va freq td theta
      if (t < a[3]) return a[0];
      double tt = t - a[3];
      return a[0] + a[1] * std::exp(-a[4] * tt) * std::sin(2.0 * M_PI * a[2] * tt);
    }
    case WaveKind::Pwl: {
      const auto& ts = wave.times;
      if (t <= ts.front()) return wave.values.front();
      if (t >= ts.back()) return wave.values.back();
      size_t k = static_cast<size_t>(std::upper_bound(ts.begin(), ts.end(), t) - ts.begin());
      double f = (t - ts[k - 1]) / (ts[k] - ts[k - 1]);
      return wave.values[k - 1] + f * (wave.values[k] - wave.values[k - 1]);
    }
  }
  return 0.0;
}

double NextCorner(const Waveform& wave, double t, double tstep, double tstop) {
  switch (wave.kind) {
    case WaveKind::Dc:
    case WaveKind::External:
      return kInfinity;
    case WaveKind::Pulse: {
      Pulse p = ResolvePulse(wave.args, tstep, tstop);
      if (t < p.td) return p.td;
      const double corners[] = {0.0, p.tr, p.tr + p.pw, p.tr + p.pw + p.tf};
      double k = std::floor((t - p.td) / p.per);
      for (double period : {k, k + 1.0})
        for (double c : corners) {
          double tc = p.td + period * p.per + c;
          if (tc > t) return tc;
        }
      return kInfinity;
    }
    case WaveKind::Sin:
      return t < wave.args[3] ? wave.args[3] : kInfinity;
    case WaveKind::Pwl: {
      auto it = std::upper_bound(wave.times.begin(), wave.times.end(), t);
      return it == wave.times.end() ? kInfinity : *it;
    }
  }
  return kInfinity;
}

// A factorization taken out of the solver into plain arrays, for the many solves of a linear
// circuit: (R\\A)(P,Q) = L U + F with unit lower L and upper U block diagonal, F above the
// blocks. Stored by rows, so each unknown is one dot product kept in a register.
struct Factors {
  int n = 0;
  std::vector<int> blocks, p, q;
  struct Rows {
    std::vector<int> start, col;
    std::vector<double> value;
  } l, u, f;
  std::vector<double> pivotInverse;
  std::vector<double> scaleInverse;  // by permuted row, as the solver hands the scale factors out
  mutable std::vector<double> z;

  bool Take(klu_symbolic* symbolic, klu_numeric* numeric, klu_common* common) {
    n = symbolic->n;
    const int nzoff = std::max(1, numeric->nzoff);
    std::vector<int> Lp(n + 1), Li(numeric->lnz), Up(n + 1), Ui(numeric->unz), Fp(n + 1), Fi(nzoff);
    std::vector<double> Lx(numeric->lnz), Ux(numeric->unz), Fx(nzoff), Rs(n);
    p.resize(n), q.resize(n), blocks.resize(symbolic->nblocks + 1);
    if (!klu_extract(numeric, symbolic, Lp.data(), Li.data(), Lx.data(), Up.data(), Ui.data(),
                     Ux.data(), Fp.data(), Fi.data(), Fx.data(), p.data(), q.data(), Rs.data(),
                     blocks.data(), common))
      return false;
    pivotInverse.assign(n, 0.0);
    // Columns to rows, diagonals apart: L's are 1, U's are the pivots.
    auto rows = [&](const std::vector<int>& ap, const std::vector<int>& ai,
                    const std::vector<double>& ax, Rows& out, bool pivots) {
      out.start.assign(n + 1, 0);
      for (int k = 0; k < n; ++k)
        for (int t = ap[k]; t < ap[k + 1]; ++t)
          if (ai[t] != k) ++out.start[ai[t] + 1];
      for (int k = 0; k < n; ++k) out.start[k + 1] += out.start[k];
      out.col.resize(out.start[n]), out.value.resize(out.start[n]);
      std::vector<int> next(out.start.begin(), out.start.end() - 1);
      for (int k = 0; k < n; ++k)
        for (int t = ap[k]; t < ap[k + 1]; ++t) {
          if (ai[t] == k) {
            if (pivots) pivotInverse[k] = 1.0 / ax[t];
            continue;
          }
          int slot = next[ai[t]]++;
          out.col[slot] = k, out.value[slot] = ax[t];
        }
    };
    rows(Lp, Li, Lx, l, false);
    rows(Up, Ui, Ux, u, true);
    rows(Fp, Fi, Fx, f, false);
    scaleInverse.resize(n);
    for (int k = 0; k < n; ++k) scaleInverse[k] = 1.0 / Rs[k];
    z.assign(n, 0.0);
    return true;
  }

  // Solves A x = b in place.
  void Solve(double* b) const {
    for (int blk = static_cast<int>(blocks.size()) - 2; blk >= 0; --blk) {
      const int k1 = blocks[blk], k2 = blocks[blk + 1];
      // Circuit matrices are mostly chains: the unknown solved just before is the one most
      // often needed next, and is taken from a register instead of a just-stored memory cell.
      double last = 0.0;
      for (int k = k1; k < k2; ++k) {  // off the blocks, then L
        double sum = b[p[k]] * scaleInverse[k];
        for (int t = f.start[k]; t < f.start[k + 1]; ++t) sum -= f.value[t] * z[f.col[t]];
        for (int t = l.start[k]; t < l.start[k + 1]; ++t) {
          const int c = l.col[t];
          sum -= l.value[t] * (c == k - 1 ? last : z[c]);
        }
        z[k] = last = sum;
      }
      last = 0.0;
      for (int k = k2 - 1; k >= k1; --k) {
        double sum = z[k];
        for (int t = u.start[k]; t < u.start[k + 1]; ++t) {
          const int c = u.col[t];
          sum -= u.value[t] * (c == k + 1 ? last : z[c]);
        }
        z[k] = last = sum * pivotInverse[k];
      }
    }
    for (int k = 0; k < n; ++k) b[q[k]] = z[k];
  }
};

// The numeric state of one run: matrix pattern and values, factorizations and histories.
struct TransientRun::Engine {
  const Circuit& c;
  const TranSpec tran;
  const int n;

  // Compressed-column pattern; every stamp refers to a position in the value array.
  std::vector<int> ap, ai;
  std::vector<double> gx, mx, ax;  // static part, part scaled by alpha, assembled values
  std::vector<int> diag;           // position of (i, i) for every node
  struct DiodePos {
    int jj = -1, jk = -1, kj = -1, kk = -1;
  };
  std::vector<DiodePos> diodePos;

  klu_common common;
  klu_symbolic* symbolic = nullptr;
  // Linear circuits: factorizations by alpha (1/h backward Euler, 2/h trapezoidal), newest first.
  std::vector<std::pair<double, std::unique_ptr<Factors>>> factors;
  klu_numeric* work = nullptr;  // nonlinear circuits: refactored at every Newton iteration
  bool shunt = false;           // operating point: a tiny conductance from every node to ground

  std::vector<double> x, b, trial, sources;
  std::vector<double> capV, capI, indV, indI, diodeV, diodeTry;

  Engine(const Circuit& circuit, const TranSpec& analysis)
      : c(circuit), tran(analysis), n(circuit.Unknowns()) {
    klu_defaults(&common);
  }

  ~Engine() {
    if (work) klu_free_numeric(&work, &common);
    if (symbolic) klu_free_symbolic(&symbolic, &common);
  }

  std::string UnknownName(int k) const {
    int nodes = static_cast<int>(c.nodeNames.size());
    if (k < nodes) return "v(" + c.nodeNames[k] + ")";
    if (k < c.NodeCount()) return "the internal node of a diode";
    const std::string& name = c.branchNames[k - c.NodeCount()];
    return name.empty() ? "the branch current of an inductor or controlled source" : name;
  }

  bool Build(std::string& error) {
    if (n == 0) {
      error = "the circuit has no elements";
      return false;
    }
    // Collect (column, row) entries with their contributions, then compress.
    struct Entry {
      int col, row;
      double g, m;
      int* slot;  // where to store the position, or null
    };
    std::vector<Entry> entries;
    auto add = [&](int r, int col, double g, double m = 0.0, int* slot = nullptr) {
      if (r >= 0 && col >= 0) entries.push_back({col, r, g, m, slot});
    };
    auto conductance = [&](int a, int bnode, double g, double m) {
      add(a, a, g, m), add(bnode, bnode, g, m), add(a, bnode, -g, -m), add(bnode, a, -g, -m);
    };
    auto branch = [&](int np, int nn, int k) {  // KCL incidence and branch voltage
      add(np, k, 1.0), add(nn, k, -1.0), add(k, np, 1.0), add(k, nn, -1.0);
    };
    diag.assign(c.NodeCount(), -1);
    for (int i = 0; i < c.NodeCount(); ++i) add(i, i, 0.0, 0.0, &diag[i]);
    for (const Resistor& r : c.resistors) conductance(r.n1, r.n2, 1.0 / r.r, 0.0);
    for (const Capacitor& cap : c.capacitors) conductance(cap.n1, cap.n2, 0.0, cap.c);
    for (const Inductor& ind : c.inductors) {
      int k = c.BranchIndex(ind.branch);
      branch(ind.n1, ind.n2, k);
      add(k, k, 0.0, -ind.l);
    }
    for (const Source& s : c.sources)
      if (s.voltage) branch(s.np, s.nn, c.BranchIndex(s.branch));
    for (const Controlled& e : c.controlled) {
      if (e.voltageOutput) {
        int k = c.BranchIndex(e.branch);
        branch(e.np, e.nn, k);
        add(k, e.cp, -e.gain), add(k, e.cn, e.gain);
      } else {
        add(e.np, e.cp, e.gain), add(e.np, e.cn, -e.gain);
        add(e.nn, e.cp, -e.gain), add(e.nn, e.cn, e.gain);
      }
    }
    diodePos.assign(c.diodes.size(), DiodePos{});
    for (size_t d = 0; d < c.diodes.size(); ++d) {
      const Diode& dio = c.diodes[d];
      if (dio.junction != dio.anode) conductance(dio.anode, dio.junction, 1.0 / dio.model.rs, 0.0);
      DiodePos& p = diodePos[d];
      add(dio.junction, dio.junction, 0.0, 0.0, &p.jj);
      add(dio.junction, dio.cathode, 0.0, 0.0, &p.jk);
      add(dio.cathode, dio.junction, 0.0, 0.0, &p.kj);
      add(dio.cathode, dio.cathode, 0.0, 0.0, &p.kk);
    }
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t bi) {
      return entries[a].col != entries[bi].col ? entries[a].col < entries[bi].col
                                               : entries[a].row < entries[bi].row;
    });
    ap.assign(n + 1, 0);
    ai.clear(), gx.clear(), mx.clear();
    int lastCol = -1, lastRow = -1;
    for (size_t i : order) {
      const Entry& e = entries[i];
      if (e.col != lastCol || e.row != lastRow) {
        ai.push_back(e.row), gx.push_back(0.0), mx.push_back(0.0);
        ++ap[e.col + 1];
        lastCol = e.col, lastRow = e.row;
      }
      gx.back() += e.g, mx.back() += e.m;
      if (e.slot) *e.slot = static_cast<int>(ai.size()) - 1;
    }
    for (int col = 0; col < n; ++col) ap[col + 1] += ap[col];
    ax.assign(gx.size(), 0.0);
    symbolic = klu_analyze(n, ap.data(), ai.data(), &common);
    if (!symbolic) {
      error = "the sparse solver could not analyse the matrix";
      return false;
    }
    x.assign(n, 0.0), b.assign(n, 0.0), trial.assign(n, 0.0);
    sources.assign(c.sources.size(), 0.0);
    capV.assign(c.capacitors.size(), 0.0), capI.assign(c.capacitors.size(), 0.0);
    indV.assign(c.inductors.size(), 0.0), indI.assign(c.inductors.size(), 0.0);
    diodeV.assign(c.diodes.size(), 0.0), diodeTry.assign(c.diodes.size(), 0.0);
    return true;
  }

  void Assemble(double alpha, bool op) {
    for (size_t i = 0; i < ax.size(); ++i) ax[i] = gx[i] + alpha * mx[i];
    if (op) {
      if (shunt)
        for (int p : diag) ax[p] += kGshunt;
      for (const InitialCondition& ic : c.ics) ax[diag[ic.node]] += kGforce;
    }
  }

  bool Singular(std::string& error) {
    if (common.status == KLU_OK) return false;
    if (common.status == KLU_SINGULAR && common.singular_col >= 0 && common.singular_col < n)
      error = "the circuit's equations are singular at " + UnknownName(common.singular_col) +
              " (a floating part, or a loop of voltage sources and inductors?)";
    else
      error = "the sparse solver failed (status " + std::to_string(common.status) + ")";
    return true;
  }

  // A fresh factorization of ax, or null with error set.
  klu_numeric* Factor(std::string& error) {
    klu_numeric* numeric = klu_factor(ap.data(), ai.data(), ax.data(), symbolic, &common);
    if (numeric && !Singular(error)) return numeric;
    if (!numeric) Singular(error);
    if (numeric) klu_free_numeric(&numeric, &common);
    if (error.empty()) error = "the sparse solver failed";
    return nullptr;
  }

  // Right-hand side at the present source values; histories enter through alpha and trap.
  void Rhs(double alpha, bool trap, bool op) {
    std::fill(b.begin(), b.end(), 0.0);
    auto inject = [&](int node, double current) {
      if (node >= 0) b[node] += current;
    };
    for (size_t s = 0; s < c.sources.size(); ++s) {
      const Source& src = c.sources[s];
      if (src.voltage) {
        b[c.BranchIndex(src.branch)] += sources[s];
      } else {
        inject(src.np, -sources[s]);
        inject(src.nn, sources[s]);
      }
    }
    if (alpha != 0.0) {
      for (size_t k = 0; k < c.capacitors.size(); ++k) {
        const Capacitor& cap = c.capacitors[k];
        double ieq = alpha * cap.c * capV[k] + (trap ? capI[k] : 0.0);
        inject(cap.n1, ieq);
        inject(cap.n2, -ieq);
      }
      for (size_t k = 0; k < c.inductors.size(); ++k)
        b[c.BranchIndex(c.inductors[k].branch)] =
            -alpha * c.inductors[k].l * indI[k] - (trap ? indV[k] : 0.0);
    }
    if (op)
      for (const InitialCondition& ic : c.ics) b[ic.node] += kGforce * ic.value;
  }

  double Volt(const std::vector<double>& v, int node) const { return node >= 0 ? v[node] : 0.0; }

  // One solve at the present source values. Linear circuits reuse the factorization for alpha;
  // circuits with diodes iterate Newton's method from the last solution. Returns false when
  // Newton does not converge; a solver failure also sets error.
  bool Solve(double alpha, bool trap, bool op, std::string& error) {
    if (c.diodes.empty()) {
      const Factors* factors = nullptr;
      std::unique_ptr<Factors> fresh;
      auto cached = std::find_if(this->factors.begin(), this->factors.end(),
                                 [&](const auto& f) { return f.first == alpha; });
      if (!op && cached != this->factors.end()) {
        std::rotate(this->factors.begin(), cached, cached + 1);
        factors = this->factors.front().second.get();
      } else {
        Assemble(alpha, op);
        klu_numeric* numeric = Factor(error);
        if (!numeric) return false;
        fresh = std::make_unique<Factors>();
        bool taken = fresh->Take(symbolic, numeric, &common);
        klu_free_numeric(&numeric, &common);
        if (!taken) {
          error = "the sparse solver could not hand out its factors";
          return false;
        }
        factors = fresh.get();
      }
      Rhs(alpha, trap, op);
      factors->Solve(b.data());
      x.swap(b);
      if (fresh && !op) {
        if (this->factors.size() == 4) this->factors.pop_back();
        this->factors.insert(this->factors.begin(), {alpha, std::move(fresh)});
      }
      return true;
    }
    trial = x;
    diodeTry = diodeV;
    const int maxIterations = op ? 200 : 50;
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
      Assemble(alpha, op);
      Rhs(alpha, trap, op);
      bool limited = false;
      for (size_t d = 0; d < c.diodes.size(); ++d) {
        const Diode& dio = c.diodes[d];
        const double nvt = dio.model.n * kThermalVoltage;
        double vd = diodeTry[d];
        if (iteration > 0) {
          double proposed = Volt(trial, dio.junction) - Volt(trial, dio.cathode);
          vd = Limit(proposed, vd, nvt, dio.model.is, limited);
        }
        diodeTry[d] = vd;
        double arg = vd / nvt;
        double e = std::exp(std::min(arg, 80.0));
        double id = dio.model.is * (e * (arg > 80.0 ? 1.0 + arg - 80.0 : 1.0) - 1.0) + kGmin * vd;
        double gd = dio.model.is * e / nvt + kGmin;
        double ieq = id - gd * vd;
        const DiodePos& p = diodePos[d];
        for (int pos : {p.jj, p.kk})
          if (pos >= 0) ax[pos] += gd;
        for (int pos : {p.jk, p.kj})
          if (pos >= 0) ax[pos] -= gd;
        if (dio.junction >= 0) b[dio.junction] -= ieq;
        if (dio.cathode >= 0) b[dio.cathode] += ieq;
      }
      if (work) {
        klu_refactor(ap.data(), ai.data(), ax.data(), symbolic, work, &common);
        // A pivot order kept from an earlier point can go bad as junctions switch.
        if (common.status != KLU_OK || (klu_rcond(symbolic, work, &common), common.rcond < 1e-13)) {
          klu_free_numeric(&work, &common);
        }
      }
      if (!work) {
        error.clear();
        work = Factor(error);
        if (!work) return false;
      }
      klu_solve(symbolic, work, n, 1, b.data(), &common);
      bool converged = iteration > 0 && !limited;
      for (int k = 0; k < n && converged; ++k) {
        double tol = kRelTol * std::max(std::abs(b[k]), std::abs(trial[k])) +
                     (k < c.NodeCount() ? kVoltTol : kAmpTol);
        converged = std::abs(b[k] - trial[k]) <= tol;
      }
      trial.swap(b);
      if (converged) {
        x = trial;
        diodeV = diodeTry;
        return true;
      }
    }
    return false;
  }

  // Keeps a junction's Newton update from overshooting on the exponential.
  static double Limit(double vnew, double vold, double nvt, double is, bool& limited) {
    const double vcrit = nvt * std::log(nvt / (std::sqrt(2.0) * is));
    if (vnew > vcrit && std::abs(vnew - vold) > 2.0 * nvt) {
      limited = true;
      if (vold > 0.0) {
        double arg = 1.0 + (vnew - vold) / nvt;
        return arg > 0.0 ? vold + nvt * std::log(arg) : vcrit;
      }
      return nvt * std::log(vnew / nvt);
    }
    return vnew;
  }

  // After an accepted solve: capacitor and inductor histories for the next step.
  void Commit(double alpha, bool trap, bool op) {
    for (size_t k = 0; k < c.capacitors.size(); ++k) {
      const Capacitor& cap = c.capacitors[k];
      double v = Volt(x, cap.n1) - Volt(x, cap.n2);
      capI[k] = op ? 0.0 : alpha * cap.c * (v - capV[k]) - (trap ? capI[k] : 0.0);
      capV[k] = v;
    }
    for (size_t k = 0; k < c.inductors.size(); ++k) {
      const Inductor& ind = c.inductors[k];
      indI[k] = x[c.BranchIndex(ind.branch)];
      indV[k] = Volt(x, ind.n1) - Volt(x, ind.n2);
    }
  }

  void EvaluateSources(RunHooks& hooks, double t) {
    for (size_t s = 0; s < c.sources.size(); ++s) {
      const Source& src = c.sources[s];
      sources[s] = src.wave.kind == WaveKind::External
                       ? hooks.External(src, t)
                       : WaveValue(src.wave, t, tran.tstep, tran.tstop);
    }
  }

  // Advances the solution from time from to time to. When Newton does not converge the interval
  // is split into shorter ones, which are not points of the run. False when that fails too, or
  // on a solver error (then in error).
  bool Advance(RunHooks& hooks, double from, double to, bool be, int depth, std::string& error) {
    const bool trap = !be;
    const double h = to - from;
    const double alpha = (trap ? 2.0 : 1.0) / h;
    EvaluateSources(hooks, to);
    error.clear();
    if (Solve(alpha, trap, false, error)) {
      Commit(alpha, trap, false);
      return true;
    }
    if (!error.empty() || depth == kMaxSplits) return false;
    for (int i = 0; i < kSplitParts; ++i) {
      double a = from + h * i / kSplitParts;
      double b = i + 1 == kSplitParts ? to : from + h * (i + 1) / kSplitParts;
      if (!Advance(hooks, a, b, be && i == 0, depth + 1, error)) return false;
    }
    return true;
  }

  double NextSourceCorner(double t) const {
    double next = kInfinity;
    for (const Source& src : c.sources)
      next = std::min(next, NextCorner(src.wave, t, tran.tstep, tran.tstop));
    return next;
  }
};

TransientRun::TransientRun(std::shared_ptr<const Circuit> circuit, const TranSpec& tran,
                           RunLimits limits)
    : circuit_(std::move(circuit)), tran_(tran), limits_(limits) {
  names_.push_back("time");
  for (const std::string& node : circuit_->nodeNames) names_.push_back("v(" + node + ")");
  for (const Source& s : circuit_->sources)
    if (s.voltage) names_.push_back(circuit_->branchNames[s.branch]);
}

TransientRun::~TransientRun() = default;

size_t TransientRun::ExpectedPoints() const {
  return static_cast<size_t>(std::floor((tran_.tstop - tran_.tstart) / tran_.Step())) + 2;
}

TransientRun::Outcome TransientRun::Continue(RunHooks& hooks, const std::atomic<bool>& halt,
                                             std::string& error) {
  const Circuit& c = *circuit_;
  const double h0 = tran_.Step();
  // Times closer than this count as the same (and it stays above the rounding of the time).
  const double eps = std::max(h0 * 1e-9, tran_.tstop * 1e-15);
  std::vector<double> row(names_.size());
  auto accept = [&](Engine& e) {
    if (t_ < tran_.tstart - eps) return true;
    ++stored_;
    if (stored_ > limits_.points || stored_ * static_cast<double>(names_.size()) > limits_.values) {
      error = "the run stopped at time " + FormatE(t_) + " after " + FormatRough(stored_) +
              " points: breakpoints made more than a run may store";
      return false;
    }
    row[0] = t_;
    size_t k = 1;
    for (size_t i = 0; i < c.nodeNames.size(); ++i) row[k++] = e.x[i];
    for (const Source& s : c.sources)
      if (s.voltage) row[k++] = e.x[c.BranchIndex(s.branch)];
    hooks.Accept(row);
    return true;
  };

  if (!started_) {
    engine_ = std::make_unique<Engine>(c, tran_);
    Engine& e = *engine_;
    if (!e.Build(error)) return Outcome::Failed;
    e.EvaluateSources(hooks, 0.0);
    bool ok;
    if (tran_.uic) {
      // Initial conditions: capacitors start at their ic (else at the .ic node values), inductors
      // at theirs. A backward-Euler step of negligible length holds them there while the rest of
      // the circuit settles, which gives the point at time 0.
      std::vector<double> icNode(c.NodeCount(), 0.0);
      for (const InitialCondition& ic : c.ics) icNode[ic.node] = ic.value;
      for (size_t k = 0; k < c.capacitors.size(); ++k) {
        const Capacitor& cap = c.capacitors[k];
        e.capV[k] = cap.ic ? *cap.ic : e.Volt(icNode, cap.n1) - e.Volt(icNode, cap.n2);
      }
      for (size_t k = 0; k < c.inductors.size(); ++k) e.indI[k] = c.inductors[k].ic;
      double alpha = 1.0 / (h0 * 1e-9);
      ok = e.Solve(alpha, false, false, error);
      if (ok) e.Commit(alpha, false, false);
    } else {
      // Nodes reached only through capacitors have no operating point of their own; only then
      // does every node get a tiny conductance to ground.
      ok = e.Solve(0.0, false, true, error);
      if (!ok && !error.empty()) {
        error.clear();
        e.shunt = true;
        e.x.assign(e.n, 0.0);
        if (e.work) klu_free_numeric(&e.work, &e.common);
        ok = e.Solve(0.0, false, true, error);
      }
      if (ok) e.Commit(0.0, false, true);
    }
    if (!ok) {
      if (error.empty()) error = "the operating point at time 0 did not converge";
      return Outcome::Failed;
    }
    started_ = true;
    t_ = 0.0;
    grid_ = 0;
    backwardEuler_ = true;
    previousStep_ = h0;
    if (!accept(e)) return Outcome::Failed;
  }

  Engine& e = *engine_;
  while (t_ < tran_.tstop - eps) {
    if (halt.load(std::memory_order_relaxed)) return Outcome::Halted;
    double nextGrid = static_cast<double>(grid_ + 1) * h0;
    double breakpoint =
        std::min({tran_.tstop, e.NextSourceCorner(t_ + eps), hooks.BreakpointAfter(t_ + eps),
                  t_ < tran_.tstart - eps ? tran_.tstart : kInfinity});
    bool atBreakpoint = breakpoint <= nextGrid + eps;
    double target = atBreakpoint ? breakpoint : nextGrid;
    double h = target - t_;
    double asked = h;
    hooks.Sync(t_, asked, previousStep_);
    // The host may only shorten the step; a step it asks for below the time resolution would
    // only repeat the present point.
    if (asked > eps && asked < h) {
      h = asked;
      target = t_ + h;
      atBreakpoint = false;
    }
    // After a breakpoint the waveform has a corner: the step starts with backward Euler on a
    // fraction of it and goes on with trapezoidal substeps. Only the step's end is a point.
    const int parts = backwardEuler_ ? kStartParts : 1;
    for (int i = 0; i < parts; ++i) {
      double from = t_ + h * i / parts, to = i + 1 == parts ? target : t_ + h * (i + 1) / parts;
      if (!e.Advance(hooks, from, to, backwardEuler_ && i == 0, 0, error)) {
        if (error.empty()) error = "Newton iteration did not converge at time " + FormatE(to);
        return Outcome::Failed;
      }
    }
    t_ = target;
    if (std::abs(t_ - nextGrid) <= eps) ++grid_;
    backwardEuler_ = atBreakpoint;
    previousStep_ = h;
    if (!accept(e)) return Outcome::Failed;
  }
  return Outcome::Finished;
}

}  // namespace corvex
