// What a run owes its host at every point: the Sync and source callbacks, and the point put into
// the host's record and the plot's rows and handed over. Inline, so that the run's loop makes
// them in its own body rather than through a virtual call each; the run driver's hooks go
// through the same functions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "circuit.h"
#include "corvex_interface.h"
#include "plots.h"
#include "transient.h"

namespace corvex {

// A callback as the host set it; null once the library is being unloaded.
template <class F>
F LiveCallback(const std::atomic<bool>& closing, const std::atomic<F>& f) {
  return closing.load() ? nullptr : f.load();
}

// A wide row (PlotRows::kStaged values or more) goes whole into the plot's stage, two or eight
// values at a time.
// Takes the point's fields, not the point, whose address would otherwise escape from the loop
// that stores it.
size_t StoreWide(double time, const double* x, size_t nodes, std::span<const int> currents,
                 VectorValue* values, double* row);

// A small row of the first unknowns of the solution, after its time, its values step apart.
template <size_t kCount>
size_t StoreFirst(const double* x, VectorValue* values, double* row, size_t step) {
#pragma GCC unroll 8
  for (size_t k = 0; k < kCount; ++k) {
    const double v = x[k];
    values[k + 1].value = v;
    row[(k + 1) * step] = v;
  }
  return kCount + 1;
}

// How StorePoint puts a point of this layout into a row this wide: whole into the stage (kWide),
// the first 1 to 8 unknowns of the solution straight through (their count), or as listed (0),
// which is the plain rows' way.
constexpr int kWide = -1;
inline int RowShape(const AcceptedPoint& point, size_t width, bool plain) {
  if (plain) return 0;
#if defined(__SSE2__)
  if (width >= PlotRows::kStaged) return kWide;
#endif
  const size_t count = point.unknowns.size();
  return point.leading && count <= 8 ? static_cast<int>(count) : 0;
}

// Puts the point at time with the solution x, of the layout of the point given (whose own time
// and solution it leaves), into the host's record and its row in one pass over the solution,
// returning the values in a row; the row's values lie step apart (in the plot's columns, or 1 in
// its stage), and shape is RowShape's for the layout and the row.
[[gnu::always_inline]] inline size_t StorePoint(double time, const double* x,
                                                const AcceptedPoint& layout, VectorValue* values,
                                                double* row, size_t step, int shape) {
#if defined(__SSE2__)
  if (shape == kWide) return StoreWide(time, x, layout.nodes, layout.currents, values, row);
#endif
  // A small row: every value read once, into the record and the row; the few values of one
  // whose unknowns come first in the solution go straight through.
  values->value = *row = time;
  switch (shape) {
    case 1:
      return StoreFirst<1>(x, values, row, step);
    case 2:
      return StoreFirst<2>(x, values, row, step);
    case 3:
      return StoreFirst<3>(x, values, row, step);
    case 4:
      return StoreFirst<4>(x, values, row, step);
    case 5:
      return StoreFirst<5>(x, values, row, step);
    case 6:
      return StoreFirst<6>(x, values, row, step);
    case 7:
      return StoreFirst<7>(x, values, row, step);
    case 8:
      return StoreFirst<8>(x, values, row, step);
  }
  for (int column : layout.unknowns) {
    const double v = x[column];
    (++values)->value = v;
    *(row += step) = v;
  }
  return layout.unknowns.size() + 1;
}
[[gnu::always_inline]] inline size_t StorePoint(const AcceptedPoint& point, VectorValue* values,
                                                double* row, size_t step, size_t width,
                                                bool plain) {
  return StorePoint(point.time, point.x, point, values, row, step, RowShape(point, width, plain));
}

// The session's callbacks and the run's records, as one run sees them.
struct HostState {
  const std::atomic<bool>* closing;
  const std::atomic<SyncCallback>* sync;
  const std::atomic<VoltageSourceCallback>* voltage;
  const std::atomic<CurrentSourceCallback>* current;
  const std::atomic<DataCallback>* data;
  const std::atomic<int>* ident;
  const std::atomic<void*>* userData;
  std::mutex* mu;  // held to put a grown block in place
  PlotRows* rows;
  VectorValue* values;  // the host's record of a point
  StepValues* step;
  int* pointIndex;
  int* pointsToClock;        // points until the clock is read again
  const Source* sources;     // the circuit's, which the run keeps
  std::string* sourceNames;  // writable copies for the source callbacks
  double* lastExternal;
  // Reads the clock and shows the progress; rare.
  void (*progress)(void* owner, double time);
  void* owner;
};

class HostCalls {
 public:
  explicit HostCalls(const HostState& state) : s_(state) {}

  // May shorten the proposed step h, which would take the run from t to t + h.
  [[gnu::always_inline]] void Sync(double t, double& h, double previousStep) const {
    if (auto cb = LiveCallback(*s_.closing, *s_.sync)) cb(t, &h, previousStep, s_.ident->load());
  }

  // The present value of an EXTERNAL source at time t; the last one while there is no callback.
  [[gnu::always_inline]] double External(const Source& source, double t) const {
    return External(source, static_cast<size_t>(&source - s_.sources), t);
  }
  // The same for the source k of the circuit's list.
  [[gnu::always_inline]] double External(const Source& source, size_t k, double t) const {
    return External(source.voltage, k, t);
  }
  // The same for the source k of the circuit's list, a voltage source or a current source.
  [[gnu::always_inline]] double External(bool voltage, size_t k, double t) const {
    double& value = s_.lastExternal[k];
    if (voltage) {
      if (auto cb = LiveCallback(*s_.closing, *s_.voltage))
        cb(&value, t, s_.sourceNames[k].data(), s_.ident->load());
    } else if (auto cb = LiveCallback(*s_.closing, *s_.current)) {
      cb(&value, t, s_.sourceNames[k].data(), s_.ident->load());
    }
    return value;
  }

  // The point goes into the host's record, and from there straight into the plot, past the rows
  // readers may see; only putting grown storage in place takes the lock.
  [[gnu::always_inline]] void Accept(const AcceptedPoint& point) const {
    const PlotRows& rows = *s_.rows;
    Accept(point.time, point.x, point, RowShape(point, rows.Width(), rows.Plain()), *s_.pointIndex,
           *s_.pointsToClock);
  }
  // A point before the start time: nothing is stored or sent, but the progress is shown.
  void Pass(double time) const { Pass(time, *s_.pointsToClock); }

 private:
  friend class HostLoop;
  // Accept's work for the point at time with the solution x, of the layout given, on the
  // counters of points where the caller keeps them; shape is RowShape's for the layout and the
  // rows.
  [[gnu::always_inline]] void Accept(double time, const double* x, const AcceptedPoint& layout,
                                     int shape, int& pointIndex, int& pointsToClock) const {
    PlotRows& rows = *s_.rows;
    if (rows.Full()) [[unlikely]]
      rows.Reserve(std::max<size_t>(16, rows.Written() * 2), s_.mu);
    const size_t k = StorePoint(time, x, layout, s_.values, rows.Next(), rows.Step(), shape);
    rows.Publish();
    HandOver(time, k, pointIndex, pointsToClock);
  }
  void Pass(double time, int& pointsToClock) const {
    if (--pointsToClock <= 0) {
      *s_.pointsToClock = pointsToClock;
      s_.progress(s_.owner, time);
      pointsToClock = *s_.pointsToClock;
    }
  }
  // The stored point, of k values, to the host.
  [[gnu::always_inline]] void HandOver(double time, size_t k, int& pointIndex,
                                       int& pointsToClock) const {
    if (auto cb = LiveCallback(*s_.closing, *s_.data)) {
      s_.step->pointIndex = pointIndex;
      cb(s_.step, static_cast<int>(k), s_.ident->load(), s_.userData->load());
    }
    ++pointIndex;
    // Reading the clock costs as much as a small circuit's whole point: it is read once every so
    // many points, about as many as take a millisecond.
    --pointsToClock;
    if (pointsToClock <= 0) [[unlikely]] {
      *s_.pointsToClock = pointsToClock;
      s_.progress(s_.owner, time);
      pointsToClock = *s_.pointsToClock;
    }
  }

  const HostState s_;
};

// A host's calls as the run's loop makes them, inline: the run's counters of points stay in this
// object, a local of the loop that the host's calls cannot reach, until it is destroyed. Every
// point it is handed has the layout given, and so the shape of its row.
class HostLoop {
 public:
  HostLoop(const HostCalls& calls, const AcceptedPoint& layout)
      : calls_(calls),
        shape_(RowShape(layout, calls.s_.rows->Width(), calls.s_.rows->Plain())),
        pointIndex_(*calls.s_.pointIndex),
        pointsToClock_(*calls.s_.pointsToClock) {}
  ~HostLoop() {
    *calls_.s_.pointIndex = pointIndex_;
    *calls_.s_.pointsToClock = pointsToClock_;
  }
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  [[gnu::always_inline]] void Sync(double t, double& h, double previousStep) const {
    calls_.Sync(t, h, previousStep);
  }
  [[gnu::always_inline]] double External(const Source& source, size_t k, double t) const {
    return calls_.External(source, k, t);
  }
  void Pass(double time) { calls_.Pass(time, pointsToClock_); }
  // The point at time with the solution x, of the layout the loop was made for.
  [[gnu::always_inline]] void Accept(double time, const double* x, const AcceptedPoint& layout) {
    calls_.Accept(time, x, layout, shape_, pointIndex_, pointsToClock_);
  }

 private:
  const HostCalls calls_;
  const int shape_;
  int pointIndex_, pointsToClock_;
};

}  // namespace corvex
