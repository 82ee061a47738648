// The plots a session keeps: the constants and the results of every run, one row per point, in
// memory made for large arrays written once front to back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvex {

// Fresh memory is zeroed by the kernel on first touch, which for a large result array costs as
// much as the run itself. This touches the array's pages on other cores, ahead of the run that
// fills it, from its first page on: three threads, taking turns over its 2 MB chunks front to
// back, as small pages fault in no faster than a run fills them. A thread and the run never write
// the same place at once: the run writes only below the chunk each thread has published as the
// one it is at, and waits for them where it has caught up (it would take the same faults itself).
//
// The threads keep at most kLead ahead of where the run writes. Faults on other cores slow the
// faults and allocations of the run's own set-up severalfold (a large circuit's set-up takes
// twice as long beside them), so while the run sets up they touch only its first stretch, and
// follow its rows from there, which they outpace. Huge pages are not asked for: one the machine
// did not use lately comes several times slower than the small pages it stands for.
class Prefault {
 public:
  // How far ahead of the run the threads may be: a few milliseconds of its rows.
  static constexpr uintptr_t kLead = uintptr_t{8} << 20;
  static constexpr uintptr_t kChunk = uintptr_t{2} << 20;
  ~Prefault() { Stop(); }
  void Start(void* begin, size_t bytes);
  // Until the threads are done with everything below end: then the caller may write there.
  void WaitFor(const void* end) {
    const uintptr_t to = reinterpret_cast<uintptr_t>(end);
    runAt_.store(to, std::memory_order_relaxed);
    if (to > clear_) CatchUp(to);  // most rows: the threads were past them at the last look
  }
  // Bytes from from on that the caller may write without WaitFor: the threads were past them at
  // the last look, and the threads keep most of their lead while it writes them.
  size_t Straight(const void* from) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(from);
    const uintptr_t until = std::min(clear_, runAt_.load(std::memory_order_relaxed) + kLead / 4);
    return until > at ? until - at : 0;
  }
  // Before the array moves or goes away; after it, the whole array is the caller's.
  void Stop();

 private:
  static constexpr size_t kMaxAhead = size_t{512} << 20;
  static constexpr int kThreads = 3;
  void Touch(int thread, uintptr_t begin, uintptr_t end);
  void CatchUp(uintptr_t to);
  std::thread threads_[kThreads];
  std::atomic<bool> stop_{false};
  // The chunk each thread is at: it is done with its chunks below.
  std::atomic<uintptr_t> at_[kThreads] = {UINTPTR_MAX, UINTPTR_MAX, UINTPTR_MAX};
  std::atomic<uintptr_t> runAt_{0};  // where the run writes, as of its last WaitFor
  uintptr_t clear_ = 0;              // the run's: every thread was done below it at its last look
};

// The values of a plot, one row per point, appended by the one run that makes the plot. The run
// writes a row past the published count without a lock and then publishes it with a release
// store; readers hold the session's mutex and read no row beyond the count they see. Growing
// moves the storage, so the run grows it only with that mutex held.
class PlotRows {
 public:
  // Arrays this large come from anonymous mappings, populated ahead of the run (see Prefault): a
  // run writes its values once, front to back, and first-touch faults would cost more than the
  // run.
  static constexpr size_t kLarge = size_t{4} << 20;

  PlotRows() = default;
  ~PlotRows();
  PlotRows(const PlotRows&) = delete;
  PlotRows& operator=(const PlotRows&) = delete;

  // Values in a row; set once, before the first row.
  void SetWidth(size_t width) { width_ = width; }
  size_t Width() const { return width_; }
  size_t Count() const { return count_.load(std::memory_order_acquire); }
  double At(size_t row, size_t column) const { return data_[row * width_ + column]; }

  // The writer's side. Room for at least rows rows in all; the session's mutex held once rows
  // may be read.
  void Reserve(size_t rows);
  bool Full() const { return count_.load(std::memory_order_relaxed) == capacity_; }
  // Rows from Count() on that may be written through Row and Publish(count) without Next's look
  // at the threads populating the array: there is room for them, the threads were past them at
  // the last look, and they are few enough for the threads to keep their lead meanwhile.
  size_t StraightRows() const {
    const size_t count = count_.load(std::memory_order_relaxed);
    const size_t bytes = prefault_.Straight(data_ + count * width_);
    return std::min(capacity_ - count, bytes / (width_ * sizeof(double)));
  }
  double* Row(size_t row) { return data_ + row * width_; }
  void Publish(size_t count) { count_.store(count, std::memory_order_release); }
  // Where row Count() goes; there must be room for it.
  double* Next() {
    double* row = data_ + count_.load(std::memory_order_relaxed) * width_;
    prefault_.WaitFor(row + width_);
    return row;
  }
  void Publish() {
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Populating ahead ends with the run that writes the rows.
  void StopPrefault() { prefault_.Stop(); }

 private:
  size_t width_ = 0, capacity_ = 0;  // capacity in rows
  double* data_ = nullptr;
  bool mapped_ = false;  // data_ is a mapping, else from operator new
  std::atomic<size_t> count_{0};
  Prefault prefault_;
};

// Stored results of one analysis: the values of all its vectors, one row per point.
struct Plot {
  std::string name, title, type, date;
  std::vector<std::string> vectors;
  int scale = -1;
  PlotRows rows;
  int Index(const std::string& lowerName) const;
};

// What a vector holds, by its name: 1 time, 2 voltage, 3 current, 4 constant.
int VectorKind(const std::string& name);

// The plots, oldest first with const first, and the current one. Not locked: the session's
// mutex guards it.
class PlotStore {
 public:
  PlotStore();  // holds the const plot, which is current

  // A new plot "NAMEn" (n counts every plot made, so names are not reused); it becomes current.
  std::shared_ptr<Plot> Add(const std::string& kind);
  // Takes back a plot Add made for a run that could not be set up or started: if it is still
  // current, the plot that was current before it is again (the newest, if that one is gone).
  void Retract(const std::shared_ptr<Plot>& plot);
  Plot* Find(const std::string& name);
  // "plot.vector" or a vector of the current plot, without letter case.
  bool FindVector(const std::string& name, Plot*& plot, int& index);
  Plot& Current() { return *current_; }
  void SetCurrent(Plot* plot) { current_ = plot; }
  int Count() const { return counter_; }  // plots made so far, const aside
  const std::vector<std::shared_ptr<Plot>>& All() const { return plots_; }
  // Deletes every plot for which gone is true (never const); the current plot, if deleted,
  // becomes the newest that is left.
  void Erase(const std::function<bool(const std::shared_ptr<Plot>&)>& gone);

 private:
  std::vector<std::shared_ptr<Plot>> plots_;
  Plot* current_ = nullptr;
  std::weak_ptr<Plot> previous_;  // current before the last Add
  int counter_ = 0;
};

// A plot just added, taken back again unless kept: a run that fails while it is set up (out of
// memory) leaves no plot behind.
class PendingPlot {
 public:
  PendingPlot(PlotStore& store, std::shared_ptr<Plot> plot)
      : store_(store), plot_(std::move(plot)) {}
  ~PendingPlot() {
    if (plot_) store_.Retract(plot_);
  }
  PendingPlot(const PendingPlot&) = delete;
  PendingPlot& operator=(const PendingPlot&) = delete;
  void Keep() { plot_.reset(); }

 private:
  PlotStore& store_;
  std::shared_ptr<Plot> plot_;
};

}  // namespace corvex
