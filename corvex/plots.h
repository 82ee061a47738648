// The plots a session keeps: the constants and the results of every run, a column per vector, in
// memory made for large arrays written once front to back.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvex {

class ColumnBlock;

// Fresh memory is zeroed by the kernel on first touch, which for a large result array costs as
// much as the run itself. This touches a block's pages on other cores, ahead of the run that
// fills it, from its first row on: three threads, each with a third of the columns, going through
// stretches of rows (about 2 MB of the block's pages each) front to back, as small pages fault in
// no faster than a run fills them. A thread and the run never write the same place at once: the
// run writes only the rows below the stretch every thread has published as the one it is at, and
// waits for them where it has caught up (it would take the same faults itself); a thread writes
// only within its own columns, rows of its present stretch or (in a block no row was written to
// yet) where no row is.
//
// The threads keep at most kLead ahead of where the run writes. Faults on other cores slow the
// faults and allocations of the run's own set-up severalfold (a large circuit's set-up takes
// twice as long beside them), so while the run sets up they touch only its first stretch, and
// follow its rows from there, which they outpace. Huge pages are not asked for: one the machine
// did not use lately comes several times slower than the small pages it stands for.
class Prefault {
 public:
  // How far ahead of the run the threads may be: a few milliseconds of its rows.
  static constexpr size_t kLead = size_t{8} << 20;
  static constexpr size_t kChunk = size_t{2} << 20;
  ~Prefault() { Stop(); }
  // Rows from on of every column of block, up to its capacity.
  void Start(const ColumnBlock& block, size_t from);
  // Until the threads are done with every row below end: then the caller may write there.
  void WaitFor(size_t end) {
    runAt_.store(end, std::memory_order_relaxed);
    if (end > clear_) CatchUp(end);  // most rows: the threads were past them at the last look
  }
  // Rows from from on that the caller may write without WaitFor: the threads were past them at
  // the last look, and the threads keep most of their lead while it writes them.
  size_t Straight(size_t from) const {
    const size_t until = std::min(clear_, runAt_.load(std::memory_order_relaxed) + leadRows_ / 4);
    return until > from ? until - from : 0;
  }
  // Before the block goes away; after it, the whole block is the caller's. Returns the end of
  // the rows the threads touched.
  size_t Stop();

 private:
  static constexpr size_t kMaxAhead = size_t{512} << 20;
  static constexpr int kThreads = 3;
  void Touch(int thread, const ColumnBlock* block, size_t from, size_t end);
  void CatchUp(size_t to);
  std::thread threads_[kThreads];
  std::atomic<bool> stop_{false};
  // The rows each thread is done with, in its columns: every row below it.
  std::atomic<size_t> at_[kThreads] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
  std::atomic<size_t> runAt_{0};  // where the run writes, as of its last WaitFor
  // The run's: every thread was done below it at its last look (all of them, with no thread).
  size_t clear_ = SIZE_MAX;
  size_t chunkRows_ = 1, leadRows_ = 1, end_ = 0;
};

// The values of a plot's vectors, each in an array of its own (a column) that a host is handed
// as it is. Columns start on cache lines an odd number of lines apart, so that a row's values
// fall into different sets of the cache. A block never moves: a plot that outgrows it gets a
// larger one, and a record that points into the old one keeps it.
class ColumnBlock {
 public:
  // Blocks this large are anonymous mappings, populated ahead of the run (see Prefault): a run
  // writes its values once, front to back, and first-touch faults would cost more than the run.
  static constexpr size_t kLarge = size_t{4} << 20;
  ColumnBlock(size_t width, size_t rows);  // throws std::bad_alloc
  ~ColumnBlock();
  ColumnBlock(const ColumnBlock&) = delete;
  ColumnBlock& operator=(const ColumnBlock&) = delete;
  double* Column(size_t k) const { return data_ + k * stride_; }
  size_t Width() const { return width_; }
  size_t Rows() const { return rows_; }
  size_t Stride() const { return stride_; }  // values from one column to the next
  bool Mapped() const { return mapped_; }
  // Gives back the pages that hold none of the rows below kept, in the rows below end.
  void Discard(size_t kept, size_t end) const;
  // From now on every block is given back by the thread that lets it go, with no thread of help:
  // the library is being unloaded, and no thread is started or waited for then.
  static void GiveBackOnOneThread();

 private:
  size_t width_, rows_, stride_;
  double* data_;
  bool mapped_;
};

// A wide plot's rows go from the ring the run writes them into on to the columns, on other
// cores: three threads, each with a third of the columns, a stage of kStage rows at a time, a
// cache line a column, past the cache (on the run's thread each line would cost a page of the
// address cache, and there are as many as columns). They take their columns' page faults too,
// populating them (see Prefault) up to kLead ahead of the rows they wrote while they wait.
// The run hands them the rows below a count with a release store; each publishes the rows it
// has written the same way. A share whose thread could not start (and every share of a block too
// small to be worth threads) is written by the run itself as it hands the rows over.
class ColumnWriters {
 public:
  ~ColumnWriters() { Stop(); }
  // The rows from from on of block, which the run puts into ring (ringRows rows) at the place
  // of their index modulo ringRows; threads: whether to start threads for them.
  void Start(const ColumnBlock& block, const double* ring, size_t ringRows, size_t from,
             bool threads);
  // The run's: the rows below filled are whole in the ring.
  void Fill(size_t filled);
  // The rows below it are in the columns.
  size_t Done() const;
  // The run's: until Done() reaches rows.
  void WaitFor(size_t rows);
  // Before the block goes away; the rows handed over and not yet written stay unwritten.
  // Returns the end of the rows whose pages the threads populated.
  size_t Stop();

 private:
  static constexpr int kThreads = 3;
  void Work(int thread);
  void Write(int thread, size_t from, size_t to) const;
  const ColumnBlock* block_ = nullptr;
  const double* ring_ = nullptr;
  size_t ringRows_ = 1;
  std::thread threads_[kThreads];
  bool alive_[kThreads] = {};  // the run's: whether the share has its thread
  std::atomic<bool> stop_{false};
  std::atomic<size_t> filled_{0};
  std::atomic<size_t> done_[kThreads] = {};     // each share's rows in the columns
  std::atomic<size_t> touched_[kThreads] = {};  // and populated
};

// The values of a plot, appended a row (a point) at a time by the one run that makes the plot;
// readers hold the session's mutex, read no row beyond the count they see, and a row below it
// never changes. Growing takes a new block, filled without the lock; only the swap takes it.
//
// A narrow row goes straight into the columns, one value each, and is published with a release
// store of the count. A wide one (kStaged values or more) is written whole into a ring (which
// the plot keeps only while a run writes it), and
// ColumnWriters take it on from there: its rows are published as they reach the columns, a
// few milliseconds after they were written at most, and all of them when the run ends or halts,
// or when a host reads the plot on the run's own thread (from a callback).
class PlotRows {
 public:
  static constexpr size_t kStaged = 256;  // values in a row from which it goes through the ring
  static constexpr size_t kStage = 8;     // rows handed to the column writers at a time

  PlotRows() = default;
  ~PlotRows();
  PlotRows(const PlotRows&) = delete;
  PlotRows& operator=(const PlotRows&) = delete;

  // Values in a row; set once, before the first row. plain: every row goes straight into the
  // columns, however wide, and no threads populate them (the reference for the ring, the column
  // writers and Prefault).
  void SetWidth(size_t width, bool plain = false);
  size_t Width() const { return width_; }
  bool Plain() const { return plain_; }
  size_t Count() const {
    return staged_ ? writers_.Done() : count_.load(std::memory_order_acquire);
  }
  // For readers, with the session's mutex held: a row below Count().
  double At(size_t row, size_t column) const { return block_->Column(column)[row]; }
  // The block the columns are in now (null before the first Reserve); a reader that keeps it
  // may read the rows below the Count() it saw for as long as it does.
  const std::shared_ptr<const ColumnBlock>& Block() const { return block_; }

  // The writer's side. Room for at least rows rows in all; mu, if given, is the mutex the
  // readers hold, taken only to put the new block in place.
  void Reserve(size_t rows, std::mutex* mu = nullptr);
  size_t Written() const { return written_; }
  bool Full() const { return written_ == capacity_; }
  // Rows from Written() on that may be written through Row and Publish without Next's look at
  // the threads populating the block: there is room for them, the threads were past them
  // at the last look, and they are few enough for the threads to keep their lead meanwhile.
  size_t StraightRows() const {
    const size_t room = capacity_ - written_;
    return staged_ ? room : std::min(room, prefault_.Straight(written_));
  }
  // Where row Written() goes, its values Step() apart; there must be room for it.
  double* Next() {
    if (!staged_) prefault_.WaitFor(written_ + 1);
    return Row(written_);
  }
  // Where row row goes: for a writer that keeps the count itself, writing the rows StraightRows
  // counted through Row and Publish(count), without the look at the threads.
  double* Row(size_t row) {
    return staged_ ? ring_.get() + (row % ringRows_) * width_ : base_ + row;
  }
  size_t Step() const { return step_; }
  void Publish() { Publish(written_ + 1); }
  void Publish(size_t count) {
    written_ = count;
    if (!staged_)
      count_.store(count, std::memory_order_release);
    else if (count % kStage == 0)
      StageFilled();
  }
  // A run starts (or goes on) writing rows, on this thread: the threads that populate the block
  // or write its columns start, unless they did with the block.
  void Begin();
  // The rows written so far, published.
  void Flush();
  // The run that writes the rows ends (or halts): its rows are published, and the threads end,
  // with the ring and the pages populated beyond its rows.
  void Finish();
  // Flush, when called on the thread of the run that writes the rows (from its callback).
  void FlushIfWriter();

 private:
  static constexpr size_t kRing = size_t{2} << 20;  // bytes
  [[gnu::noinline]] void StageFilled();
  void StartHelpers();
  size_t width_ = 0, capacity_ = 0;  // capacity in rows
  size_t written_ = 0;               // the writer's count
  bool staged_ = false;
  bool plain_ = false;
  bool helping_ = false;    // the threads of the block were started, and not stopped since
  size_t step_ = 1;         // between a row's values where Next points
  double* base_ = nullptr;  // the first column
  std::shared_ptr<const ColumnBlock> block_;
  std::unique_ptr<double[]> ring_;
  size_t ringRows_ = 1;
  std::atomic<size_t> count_{0};  // of a narrow plot
  std::atomic<std::thread::id> writer_{};
  Prefault prefault_;
  ColumnWriters writers_;
};

// Stored results of one analysis: the values of all its vectors, a column each.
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
