#include "devices.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>

#include "transient.h"

namespace corvex {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kThermalVoltage = 1.380649e-23 * 300.15 / 1.602176634e-19;  // at 27 C
constexpr double kGmin = 1e-12;  // across every junction, for convergence

double Volt(const double* v, int node) { return node >= 0 ? v[node] : 0.0; }
double Volt(const std::vector<double>& v, int node) { return Volt(v.data(), node); }

void Inject(double* b, int node, double current) {
  if (node >= 0) b[node] += current;
}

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

using AcceptToGround = Capacitors::AcceptToGround;

template <bool kSame>
void AcceptToGroundPlain(size_t span, double alpha, double keep, const double* cg, const double* xg,
                         double* i, double* next) {
  AcceptToGroundBody<kSame>(span, alpha, keep, cg, xg, i, next);
}

template <bool kSame>
[[gnu::target("avx2")]] void AcceptToGroundAvx2(size_t span, double alpha, double keep,
                                                const double* cg, const double* xg, double* i,
                                                double* next) {
  AcceptToGroundBody<kSame>(span, alpha, keep, cg, xg, i, next);
}

template <bool kSame>
[[gnu::target("avx512f")]] void AcceptToGroundAvx512(size_t span, double alpha, double keep,
                                                     const double* cg, const double* xg, double* i,
                                                     double* next) {
  AcceptToGroundBody<kSame>(span, alpha, keep, cg, xg, i, next);
}

template <bool kSame>
AcceptToGround PickAcceptToGround() {
  if (__builtin_cpu_supports("avx512f")) return AcceptToGroundAvx512<kSame>;
  if (__builtin_cpu_supports("avx2")) return AcceptToGroundAvx2<kSame>;
  return AcceptToGroundPlain<kSame>;
}

class Resistors final : public DeviceGroup {
 public:
  explicit Resistors(const Circuit& c) : DeviceGroup(GroupKind::Resistors), c_(c) {}
  void Setup(PatternBuilder& pattern) override {
    for (const Resistor& r : c_.resistors) pattern.Admittance(r.n1, r.n2, 1.0 / r.r, 0.0);
  }

 private:
  const Circuit& c_;
};

// A branch current whose equation is v = alpha L i minus the history.
class Inductors final : public DeviceGroup {
 public:
  explicit Inductors(const Circuit& c)
      : DeviceGroup(GroupKind::Inductors),
        c_(c),
        v_(c.inductors.size(), 0.0),
        i_(c.inductors.size(), 0.0) {}
  void Setup(PatternBuilder& pattern) override {
    for (const Inductor& ind : c_.inductors) {
      int k = c_.BranchIndex(ind.branch);
      pattern.Branch(ind.n1, ind.n2, k);
      pattern.Add(k, k, 0.0, -ind.l);
    }
  }
  void StartFromInitialConditions(const std::vector<double>&) override {
    for (size_t k = 0; k < c_.inductors.size(); ++k) i_[k] = c_.inductors[k].ic;
  }
  void Load(const StepKind& step, const double*, double* b, bool) const override {
    if (step.alpha == 0.0) return;  // shorted in the operating point
    for (size_t k = 0; k < c_.inductors.size(); ++k)
      b[c_.BranchIndex(c_.inductors[k].branch)] +=
          -step.alpha * c_.inductors[k].l * i_[k] - (step.trap ? v_[k] : 0.0);
  }
  void Accept(const StepKind&, const double* x, double*) override {
    for (size_t k = 0; k < c_.inductors.size(); ++k) {
      const Inductor& ind = c_.inductors[k];
      i_[k] = x[c_.BranchIndex(ind.branch)];
      v_[k] = Volt(x, ind.n1) - Volt(x, ind.n2);
    }
  }

 private:
  const Circuit& c_;
  std::vector<double> v_, i_;
};

class ControlledSources final : public DeviceGroup {
 public:
  explicit ControlledSources(const Circuit& c) : DeviceGroup(GroupKind::Controlled), c_(c) {}
  void Setup(PatternBuilder& pattern) override {
    for (const Controlled& e : c_.controlled) {
      if (e.voltageOutput) {
        int k = c_.BranchIndex(e.branch);
        pattern.Branch(e.np, e.nn, k);
        pattern.Add(k, e.cp, -e.gain), pattern.Add(k, e.cn, e.gain);
      } else {
        pattern.Add(e.np, e.cp, e.gain), pattern.Add(e.np, e.cn, -e.gain);
        pattern.Add(e.nn, e.cp, -e.gain), pattern.Add(e.nn, e.cn, e.gain);
      }
    }
  }

 private:
  const Circuit& c_;
};

// Junctions solved by Newton's method, with their series resistance as a linear part.
class Diodes final : public DeviceGroup {
 public:
  explicit Diodes(const Circuit& c)
      : DeviceGroup(GroupKind::Diodes),
        c_(c),
        pos_(c.diodes.size()),
        v_(c.diodes.size(), 0.0),
        try_(c.diodes.size(), 0.0) {}
  void Setup(PatternBuilder& pattern) override {
    for (size_t d = 0; d < c_.diodes.size(); ++d) {
      const Diode& dio = c_.diodes[d];
      if (dio.junction != dio.anode)
        pattern.Admittance(dio.anode, dio.junction, 1.0 / dio.model.rs, 0.0);
      Positions& p = pos_[d];
      pattern.Add(dio.junction, dio.junction, 0.0, 0.0, &p.jj);
      pattern.Add(dio.junction, dio.cathode, 0.0, 0.0, &p.jk);
      pattern.Add(dio.cathode, dio.junction, 0.0, 0.0, &p.kj);
      pattern.Add(dio.cathode, dio.cathode, 0.0, 0.0, &p.kk);
    }
  }
  void Accept(const StepKind&, const double*, double*) override { v_ = try_; }
  bool Nonlinear() const override { return true; }
  void BeginNewton() override { try_ = v_; }
  void Linearize(NewtonPoint& point) override {
    for (size_t d = 0; d < c_.diodes.size(); ++d) {
      const Diode& dio = c_.diodes[d];
      const double nvt = dio.model.n * kThermalVoltage;
      double vd = try_[d];
      if (point.iteration > 0) {
        double proposed = Volt(point.trial, dio.junction) - Volt(point.trial, dio.cathode);
        vd = Limit(proposed, vd, nvt, dio.model.is, point.limited);
      }
      try_[d] = vd;
      double arg = vd / nvt;
      double e = std::exp(std::min(arg, 80.0));
      double id = dio.model.is * (e * (arg > 80.0 ? 1.0 + arg - 80.0 : 1.0) - 1.0) + kGmin * vd;
      double gd = dio.model.is * e / nvt + kGmin;
      double ieq = id - gd * vd;
      const Positions& p = pos_[d];
      for (int pos : {p.jj, p.kk})
        if (pos >= 0) point.ax[pos] += gd;
      for (int pos : {p.jk, p.kj})
        if (pos >= 0) point.ax[pos] -= gd;
      Inject(point.b, dio.junction, -ieq);
      Inject(point.b, dio.cathode, ieq);
    }
  }

 private:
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

  struct Positions {
    int jj = -1, jk = -1, kj = -1, kk = -1;  // junction and cathode entries; -1 at ground
  };
  const Circuit& c_;
  std::vector<Positions> pos_;
  std::vector<double> v_, try_;  // junction voltages: accepted, and of the present iterate
};

}  // namespace

Capacitors::Capacitors(const Circuit& c) : DeviceGroup(GroupKind::Capacitors), c_(c) {
  int first = c.NodeCount(), last = -1;
  for (const Capacitor& cap : c.capacitors)
    if ((cap.n1 < 0) != (cap.n2 < 0)) {
      first = std::min(first, std::max(cap.n1, cap.n2));
      last = std::max(last, std::max(cap.n1, cap.n2));
    }
  first_ = last < 0 ? 0 : first;
  const size_t span = last < 0 ? 0 : static_cast<size_t>(last - first + 1);
  groundC_.assign(span, 0.0), startCharge_.assign(span, 0.0), current_.assign(span, 0.0);
  for (size_t k = 0; k < c.capacitors.size(); ++k) {
    const Capacitor& cap = c.capacitors[k];
    if (cap.n1 < 0 && cap.n2 < 0) continue;  // ground to ground: carries nothing
    if (cap.n1 < 0 || cap.n2 < 0) {
      groundC_[std::max(cap.n1, cap.n2) - first_] += cap.c;
      continue;
    }
    floating_.push_back(k);
    n1_.push_back(cap.n1), n2_.push_back(cap.n2), value_.push_back(cap.c);
  }
  v_.assign(floating_.size(), 0.0);
  i_.assign(floating_.size(), 0.0);
  const bool same =
      !groundC_.empty() &&
      std::adjacent_find(groundC_.begin(), groundC_.end(), std::not_equal_to<>()) == groundC_.end();
  acceptToGround_ = same ? PickAcceptToGround<true>() : PickAcceptToGround<false>();
}

void Capacitors::Setup(PatternBuilder& pattern) {
  for (const Capacitor& cap : c_.capacitors) pattern.Admittance(cap.n1, cap.n2, 0.0, cap.c);
}

void Capacitors::StartFromInitialConditions(const std::vector<double>& icNode) {
  auto start = [&](const Capacitor& cap) {
    return cap.ic ? *cap.ic : Volt(icNode, cap.n1) - Volt(icNode, cap.n2);
  };
  std::fill(startCharge_.begin(), startCharge_.end(), 0.0);
  for (const Capacitor& cap : c_.capacitors)
    if ((cap.n1 < 0) != (cap.n2 < 0))  // the voltage of the node, from ground
      startCharge_[std::max(cap.n1, cap.n2) - first_] +=
          cap.c * (cap.n1 < 0 ? -start(cap) : start(cap));
  for (size_t k = 0; k < floating_.size(); ++k) v_[k] = start(c_.capacitors[floating_[k]]);
}

void Capacitors::Load(const StepKind& step, const double* x, double* b, bool prepared) const {
  if (step.alpha == 0.0) return;  // open in the operating point
  const double alpha = step.alpha;
  const double keep = step.trap ? 1.0 : 0.0;  // trapezoidal: the last current enters
  const size_t span = groundC_.size();
  const double *cg = groundC_.data(), *xg = x + first_, *i = current_.data();
  double* bg = b + first_;
  if (!prepared) {
    if (started_) {
      for (size_t k = 0; k < span; ++k) {
        double q = cg[k] != 0.0 ? cg[k] * xg[k] : 0.0;
        bg[k] += alpha * q + keep * i[k];
      }
    } else {
      for (size_t k = 0; k < span; ++k) bg[k] += alpha * startCharge_[k] + keep * i[k];
    }
  }
  for (size_t k = 0; k < floating_.size(); ++k) {
    double ieq = alpha * value_[k] * v_[k] + keep * i_[k];
    b[n1_[k]] += ieq;
    b[n2_[k]] -= ieq;
  }
}

void Capacitors::AcceptFirst(double alpha, double keep, const double* x, double* next) {
  const double* cg = groundC_.data();
  double *i = current_.data(), *nextg = next + first_;
  for (size_t k = 0; k < groundC_.size(); ++k) {
    double charge = cg[k] * x[first_ + k];
    double now = cg[k] != 0.0 ? charge : 0.0;
    double current = alpha * (now - startCharge_[k]) - keep * i[k];
    i[k] = current;
    nextg[k] = (alpha * now + current) + 0.0;
  }
  started_ = true;
  AcceptFloating(alpha, keep, x);
}

void Capacitors::AcceptFloating(double alpha, double keep, const double* x) {
  for (size_t k = 0; k < floating_.size(); ++k) {
    double now = x[n1_[k]] - x[n2_[k]];
    i_[k] = alpha * value_[k] * (now - v_[k]) - keep * i_[k];
    v_[k] = now;
  }
}

void PatternBuilder::Admittance(int a, int b, double g, double m) {
  const Pass pass = pass_;
  if (a < 0 || b < 0) {  // to ground: the other node's diagonal alone
    AddIn(pass, std::max(a, b), std::max(a, b), g, m, nullptr);
    return;
  }
  AddIn(pass, a, a, g, m, nullptr), AddIn(pass, b, b, g, m, nullptr);
  AddIn(pass, a, b, -g, -m, nullptr), AddIn(pass, b, a, -g, -m, nullptr);
}

void PatternBuilder::Branch(int np, int nn, int k) {
  const Pass pass = pass_;
  AddIn(pass, np, k, 1.0, 0.0, nullptr), AddIn(pass, nn, k, -1.0, 0.0, nullptr);
  AddIn(pass, k, np, 1.0, 0.0, nullptr), AddIn(pass, k, nn, -1.0, 0.0, nullptr);
}

void PatternBuilder::Place() {
  // Indices of 32 bits: an entry takes 8 bytes here, so there are never 2^32 of them.
  for (size_t col = 0; col + 1 < start_.size(); ++col) start_[col + 1] += start_[col];
  next_.assign(start_.begin(), start_.end() - 1);
  keys_ = std::make_unique_for_overwrite<Key[]>(start_.back());
  pass_ = Pass::Placing;
}

void PatternBuilder::Compress(std::vector<int>& ap, std::vector<int>& ai, std::vector<double>& gx,
                              std::vector<double>& mx) {
  // Within each column by row; the entries of one position are summed in the order the sort
  // leaves them. A column of up to 16 entries keeps equal rows in the order of their calls (the
  // sort orders so few by insertion), so that the adding pass sums them as it goes; those of a
  // larger column wait for the end of the pass.
  constexpr uint32_t kInOrder = 16;
  const int n = static_cast<int>(start_.size()) - 1;
  placed_ = std::make_unique_for_overwrite<int[]>(calls_);
  ap.assign(n + 1, 0);
  ai.clear();
  ai.reserve(calls_);
  deferred_.clear();
  for (int col = 0; col < n; ++col) {
    Key* first = keys_.get() + start_[col];
    Key* last = keys_.get() + next_[col];
    const bool inOrder = last - first <= static_cast<ptrdiff_t>(kInOrder);
    if (inOrder) {
      // By insertion, as the sort does for so few, without its calls.
      for (Key* key = first + 1; key < last; ++key) {
        const Key moving = *key;
        Key* to = key;
        for (; to != first && to[-1].row > moving.row; --to) *to = to[-1];
        *to = moving;
      }
    } else {
      std::sort(first, last, [](const Key& a, const Key& b) { return a.row < b.row; });
    }
    int lastRow = -1;
    for (const Key* key = first; key != last; ++key) {
      if (key->row != lastRow) {
        ai.push_back(key->row);
        ++ap[col + 1];
        lastRow = key->row;
      }
      const int at = static_cast<int>(ai.size()) - 1;
      if (inOrder) {
        placed_[key->call] = at;
      } else {
        placed_[key->call] = -1 - static_cast<int>(deferred_.size());
        deferred_.push_back({at, 0.0, 0.0});
      }
    }
  }
  for (int col = 0; col < n; ++col) ap[col + 1] += ap[col];
  keys_.reset();
  gx.assign(ai.size(), 0.0), mx.assign(ai.size(), 0.0);
  gx_ = &gx, mx_ = &mx;
  calls_ = 0;
  pass_ = Pass::Adding;
}

void PatternBuilder::Finish() {
  for (const Deferred& d : deferred_) (*gx_)[d.position] += d.g, (*mx_)[d.position] += d.m;
  placed_.reset();
}

Sources::Sources(const Circuit& c, double tstep, double tstop)
    : DeviceGroup(GroupKind::Sources),
      c_(c),
      tstep_(tstep),
      tstop_(tstop),
      values_(c.sources.size(), 0.0) {
  // A current source adds into two nodes, ground being the right-hand side's spare slot, so that
  // adding takes no branches.
  const int ground = c.Unknowns();
  auto slot = [&](int node) { return node >= 0 ? node : ground; };
  // The values stay where they are from here on: the tables point at them.
  for (size_t s = 0; s < c.sources.size(); ++s) {
    const Source& src = c.sources[s];
    double* value = &values_[s];
    if (src.voltage)
      voltage_.push_back({value, c.BranchIndex(src.branch)});
    else
      current_.push_back({value, slot(src.np), slot(src.nn)});
    // A DC value holds for the whole run.
    if (src.wave.kind == WaveKind::Dc)
      *value = src.wave.dc;
    else if (src.wave.kind == WaveKind::External)
      externals_.push_back({&src, value, s});
    else
      waves_.push_back({&src, value, s});
  }
  // Loaded two at a time: an odd one out is joined by nothing into the ground slot.
  if (voltage_.size() % 2 != 0) voltage_.push_back({&kNothing, ground});
}

void Sources::Setup(PatternBuilder& pattern) {
  for (const Source& s : c_.sources)
    if (s.voltage) pattern.Branch(s.np, s.nn, c_.BranchIndex(s.branch));
}

double Sources::NextCorner(double t) {
  // The first corner after an earlier time is the first after t too while t is before it.
  if (t >= knownFrom_ && t < knownNext_) return knownNext_;
  double next = kInfinity;
  for (const Source& src : c_.sources)
    next = std::min(next, corvex::NextCorner(src.wave, t, tstep_, tstop_));
  knownFrom_ = t;
  knownNext_ = next;
  return next;
}

Devices::Devices(const Circuit& c, double tstep, double tstop) {
  // Only the types the circuit has, each called only for what it does: every call is made at
  // every point.
  auto add = [&](std::unique_ptr<DeviceGroup> group, bool loads, bool accepts) {
    if (loads) loading.push_back(group.get());
    if (loads && group->LoadsPrepared()) loadingPrepared.push_back(group.get());
    if (accepts) accepting.push_back(group.get());
    if (group->Nonlinear()) nonlinear.push_back(group.get());
    groups.push_back(std::move(group));
  };
  auto owned = std::make_unique<Sources>(c, tstep, tstop);
  sources = owned.get();
  add(std::move(owned), false, false);  // (they load first, and every step)
  if (!c.capacitors.empty()) add(std::make_unique<Capacitors>(c), true, true);
  if (!c.inductors.empty()) add(std::make_unique<Inductors>(c), true, true);
  if (!c.resistors.empty()) add(std::make_unique<Resistors>(c), false, false);
  if (!c.controlled.empty()) add(std::make_unique<ControlledSources>(c), false, false);
  if (!c.diodes.empty()) add(std::make_unique<Diodes>(c), false, true);
  if (!accepting.empty()) nextWritten = accepting.front()->NextWritten();
  anyLoading = !loading.empty(), anyLoadingPrepared = !loadingPrepared.empty();
}

// Each group's own Load and Accept, by its kind: the groups that have them are final, so that
// these calls go straight to them, the capacitors' inline.
void Devices::LoadGroups(const std::vector<DeviceGroup*>& groups, const StepKind& step,
                         const double* x, double* b, bool prepared) {
  for (DeviceGroup* group : groups) switch (group->Kind()) {
      case GroupKind::Capacitors:
        static_cast<Capacitors*>(group)->Load(step, x, b, prepared);
        break;
      case GroupKind::Inductors:
        static_cast<Inductors*>(group)->Load(step, x, b, prepared);
        break;
      default:
        group->Load(step, x, b, prepared);
        break;
    }
}

void Devices::AcceptOther(DeviceGroup* group, const StepKind& step, const double* x, double* next) {
  switch (group->Kind()) {
    case GroupKind::Inductors:
      static_cast<Inductors*>(group)->Accept(step, x, next);
      break;
    case GroupKind::Diodes:
      static_cast<Diodes*>(group)->Accept(step, x, next);
      break;
    default:
      group->Accept(step, x, next);
      break;
  }
}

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
      return a[0] + a[1] * std::exp(-a[4] * tt) * std::sin(2.0 * std::numbers::pi * a[2] * tt);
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

double CornersBefore(const std::vector<Source>& sources, double tstep, double tstop) {
  double corners = 0.0;
  for (const Source& src : sources) {
    const Waveform& wave = src.wave;
    switch (wave.kind) {
      case WaveKind::Dc:
      case WaveKind::External:
        break;
      case WaveKind::Pulse: {
        const Pulse p = ResolvePulse(wave.args, tstep, tstop);
        if (p.td < tstop) corners += 1.0 + 4.0 * std::ceil((tstop - p.td) / p.per);
        break;
      }
      case WaveKind::Sin:
        corners += 1.0;
        break;
      case WaveKind::Pwl:
        corners += static_cast<double>(wave.times.size());
        break;
    }
  }
  return corners;
}

}  // namespace corvex
