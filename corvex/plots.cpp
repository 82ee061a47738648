#include "plots.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>

#include "netlist.h"
#include "system.h"

namespace corvex {

namespace {

constexpr uintptr_t kPage = sys::kPage;
// How often a thread that is kLead ahead of the run looks whether it may go on: the run takes
// milliseconds to fill kLead.
constexpr auto kPoll = std::chrono::microseconds(100);

std::atomic<bool> oneThreadOnly{false};

// Gives pages back. The kernel frees small pages at about 8 GB/s on one thread, and a run's
// results are often tens of megabytes, most of the time a process that made them takes to exit.
// Discarding the pages of parts of a large block on several threads at once (which, unlike
// unmapping, they may do side by side) leaves little for the release itself. Not while the
// library is being unloaded: no thread is started or waited for then.
void GiveBack(void* data, size_t bytes) {
  constexpr size_t kParts = 3, kSplitFrom = size_t{32} << 20;
  if (sys::kDiscardFrees && bytes >= kSplitFrom && !oneThreadOnly.load(std::memory_order_relaxed)) {
    const size_t part = (bytes / kParts) & ~(kPage - 1);
    auto discard = [data, bytes, part](size_t k) {
      const size_t end = k + 1 == kParts ? bytes : (k + 1) * part;
      sys::DiscardPages(static_cast<char*>(data) + k * part, end - k * part);
    };
    std::thread helpers[kParts - 1];
    size_t started = 0;
    try {
      for (; started + 1 < kParts; ++started) helpers[started] = std::thread(discard, started + 1);
    } catch (const std::exception&) {  // no thread to be had: this one does the rest
    }
    for (size_t k = started + 1; k < kParts; ++k) discard(k);
    discard(0);
    for (size_t k = 0; k < started; ++k) helpers[k].join();
  }
  sys::ReleasePages(data, bytes);
}

// Eight rows, width values apart from one row to the next, into the columns from first to last at
// row on (a multiple of eight): a cache line each, past the cache.
#if defined(__SSE2__)
inline void StreamColumn(const double* rows, size_t width, double* at) {
  for (size_t row = 0; row < 8; row += 2)
    _mm_stream_pd(at + row, _mm_setr_pd(rows[row * width], rows[(row + 1) * width]));
}

void StoreLinesSse2(const double* rows, size_t width, const ColumnBlock& block, size_t first,
                    size_t last, size_t row) {
  for (size_t k = first; k < last; ++k) StreamColumn(rows + k, width, block.Column(k) + row);
  _mm_sfence();  // the rows are whole before they are published
}

void StoreLines(const double* rows, size_t width, const ColumnBlock& block, size_t first,
                size_t last, size_t row) {
  StoreLinesSse2(rows, width, block, first, last, row);
}
#else
void StoreLines(const double* rows, size_t width, const ColumnBlock& block, size_t first,
                size_t last, size_t row) {
  for (size_t k = first; k < last; ++k)
    for (size_t i = 0; i < 8; ++i) block.Column(k)[row + i] = rows[i * width + k];
}
#endif

// In a block no row was written to yet, the pages the columns from first to last start in, and
// the next column, as far as they start within these: a thread's writes stay within its own
// share of the columns, and a page that starts in one share is that share's to touch.
void TouchColumnStarts(const ColumnBlock& block, size_t first, size_t last) {
  if (first == last) return;
  const auto own = reinterpret_cast<uintptr_t>(block.Column(first));
  const auto next = reinterpret_cast<uintptr_t>(block.Column(last));
  for (size_t k = first; k <= last && k < block.Width(); ++k) {
    const uintptr_t page = reinterpret_cast<uintptr_t>(block.Column(k)) & ~(kPage - 1);
    if (page >= own && page < next) *reinterpret_cast<volatile char*>(page) = 0;
  }
}

}  // namespace

void Prefault::Start(const ColumnBlock& block, size_t from) {
  const size_t rowBytes = block.Width() * sizeof(double);
  chunkRows_ = std::max<size_t>(1, kChunk / rowBytes);
  leadRows_ = std::max(chunkRows_, kLead / rowBytes);
  // Far beyond what a run writes soon it would only take memory early.
  const size_t end = std::min(block.Rows(), from + std::max(chunkRows_, kMaxAhead / rowBytes));
  end_ = from;
  if (end <= from) return;
  stop_ = false;
  runAt_.store(from, std::memory_order_relaxed);
  clear_ = 0;
  for (auto& at : at_) at.store(from, std::memory_order_relaxed);
  for (int t = 0; t < kThreads; ++t) {
    try {
      threads_[t] = std::thread([this, t, &block, from, end] { Touch(t, &block, from, end); });
    } catch (const std::exception&) {  // no thread to be had: the run touches this share itself
      at_[t].store(SIZE_MAX, std::memory_order_relaxed);
    }
  }
  end_ = end;
}

void Prefault::Touch(int thread, const ColumnBlock* block, size_t from, size_t end) {
  // Its share of the columns, in every stretch of rows: a row's first pages are many, one a
  // column, when the columns are short.
  const size_t width = block->Width();
  const size_t first = width * thread / kThreads, last = width * (thread + 1) / kThreads;
  for (size_t lo = from; lo < end; lo += chunkRows_) {
    while (lo >= runAt_.load(std::memory_order_relaxed) + leadRows_ &&
           !stop_.load(std::memory_order_relaxed))
      std::this_thread::sleep_for(kPoll);
    if (stop_.load(std::memory_order_relaxed)) break;
    const size_t hi = std::min(end, lo + chunkRows_);
    for (size_t k = first; k < last; ++k) {
      const auto column = reinterpret_cast<uintptr_t>(block->Column(k));
      // The pages that start within these rows.
      uintptr_t page = (column + lo * sizeof(double) + kPage - 1) & ~(kPage - 1);
      for (const uintptr_t to = column + hi * sizeof(double); page < to; page += kPage)
        *reinterpret_cast<volatile char*>(page) = 0;  // what fresh memory holds anyway
    }
    if (lo == 0) TouchColumnStarts(*block, first, last);
    at_[thread].store(hi, std::memory_order_release);
  }
  at_[thread].store(SIZE_MAX, std::memory_order_release);  // it writes no more
}

void Prefault::CatchUp(size_t to) {
  size_t clear = SIZE_MAX;
  for (const auto& at : at_) {
    size_t seen;
    while (to > (seen = at.load(std::memory_order_acquire))) std::this_thread::yield();
    clear = std::min(clear, seen);
  }
  clear_ = clear;
}

size_t Prefault::Stop() {
  stop_ = true;
  size_t touched = 0;
  for (int t = 0; t < kThreads; ++t) {
    if (threads_[t].joinable()) {
      threads_[t].join();
      touched = end_;  // as far as any of them may have come
    }
    at_[t].store(SIZE_MAX, std::memory_order_relaxed);
  }
  end_ = 0;
  clear_ = SIZE_MAX;
  return touched;
}

ColumnBlock::ColumnBlock(size_t width, size_t rows) : width_(width), rows_(rows) {
  // Whole cache lines, an odd number of them.
  constexpr size_t kLine = 64 / sizeof(double);
  const size_t lines = std::max<size_t>(1, (rows + kLine - 1) / kLine);
  stride_ = (lines | 1) * kLine;
  const size_t bytes = std::max<size_t>(1, width) * stride_ * sizeof(double);
  mapped_ = bytes >= kLarge;
  if (mapped_) {
    void* data = sys::ReservePages(bytes);
    if (data == nullptr) throw std::bad_alloc();
    data_ = static_cast<double*>(data);
  } else {
    data_ = static_cast<double*>(::operator new (bytes, std::align_val_t{64}));
  }
}

void ColumnBlock::GiveBackOnOneThread() { oneThreadOnly.store(true, std::memory_order_relaxed); }

ColumnBlock::~ColumnBlock() {
  if (mapped_)
    GiveBack(data_, std::max<size_t>(1, width_) * stride_ * sizeof(double));
  else
    ::operator delete (data_, std::align_val_t{64});
}

void ColumnBlock::Discard(size_t kept, size_t end) const {
  if (!mapped_ || (end - std::min(end, kept)) * sizeof(double) < kPage) return;
  for (size_t k = 0; k < width_; ++k) {
    const auto column = reinterpret_cast<uintptr_t>(Column(k));
    sys::DiscardPages(reinterpret_cast<void*>(column + kept * sizeof(double)),
                      (end - kept) * sizeof(double));
  }
}

void ColumnWriters::Start(const ColumnBlock& block, const double* ring, size_t ringRows,
                          size_t from, bool threads) {
  block_ = &block, ring_ = ring, ringRows_ = ringRows;
  stop_ = false;
  filled_.store(from, std::memory_order_relaxed);
  for (auto& done : done_) done.store(from, std::memory_order_relaxed);
  for (int t = 0; t < kThreads; ++t) {
    alive_[t] = false;
    if (!threads) continue;
    try {
      threads_[t] = std::thread([this, t] { Work(t); });
      alive_[t] = true;
    } catch (const std::exception&) {  // no thread to be had: the run writes this share itself
    }
  }
}

void ColumnWriters::Fill(size_t filled) {
  filled_.store(filled, std::memory_order_release);
  for (int t = 0; t < kThreads; ++t)
    if (!alive_[t]) {
      Write(t, done_[t].load(std::memory_order_relaxed), filled);
      done_[t].store(filled, std::memory_order_release);
    }
}

size_t ColumnWriters::Done() const {
  size_t done = SIZE_MAX;
  for (const auto& share : done_) done = std::min(done, share.load(std::memory_order_acquire));
  return done;
}

void ColumnWriters::WaitFor(size_t rows) {
  while (Done() < rows) std::this_thread::yield();
}

size_t ColumnWriters::Stop() {
  stop_ = true;
  size_t touched = 0;
  for (int t = 0; t < kThreads; ++t) {
    if (threads_[t].joinable()) threads_[t].join();
    alive_[t] = false;
    touched = std::max(touched, touched_[t].load(std::memory_order_relaxed));
    touched_[t].store(0, std::memory_order_relaxed);
  }
  return touched;
}

void ColumnWriters::Work(int t) {
  const size_t width = block_->Width(), rowBytes = width * sizeof(double);
  const size_t first = width * t / kThreads, last = width * (t + 1) / kThreads;
  const size_t chunk = std::max<size_t>(1, Prefault::kChunk / 8 / rowBytes);
  const size_t lead = std::max(chunk, Prefault::kLead / rowBytes);
  size_t done = done_[t].load(std::memory_order_relaxed), populated = done;
  for (;;) {
    const size_t filled = filled_.load(std::memory_order_acquire);
    if (filled > done) {
      Write(t, done, filled);
      done_[t].store(done = filled, std::memory_order_release);
    } else if (stop_.load(std::memory_order_relaxed)) {
      break;
    } else if (populated = std::max(populated, done);
               populated < std::min(block_->Rows(), done + lead)) {
      // Meanwhile the pages of the next rows, written where no row is yet (the rows from done
      // on): every place from this share's first column to its last is this thread's alone.
      const size_t to = std::min(block_->Rows(), populated + chunk);
      for (size_t k = first; k < last; ++k) {
        const auto column = reinterpret_cast<uintptr_t>(block_->Column(k));
        uintptr_t page = (column + populated * sizeof(double) + kPage - 1) & ~(kPage - 1);
        for (const uintptr_t end = column + to * sizeof(double); page < end; page += kPage)
          *reinterpret_cast<volatile char*>(page) = 0;  // what fresh memory holds anyway
      }
      if (populated == 0) TouchColumnStarts(*block_, first, last);
      populated = to;
      touched_[t].store(populated, std::memory_order_relaxed);
    } else {
      std::this_thread::sleep_for(kPoll);  // the ring holds several times as long of rows
    }
  }
}

void ColumnWriters::Write(int t, size_t from, size_t to) const {
  const size_t width = block_->Width();
  const size_t first = width * t / kThreads, last = width * (t + 1) / kThreads;
  for (size_t row = from; row < to;) {
    const double* rows = ring_ + (row % ringRows_) * width;
    if (row % PlotRows::kStage == 0 && row + PlotRows::kStage <= to) {
      static_assert(PlotRows::kStage == 8);
      StoreLines(rows, width, *block_, first, last, row);
      row += PlotRows::kStage;
    } else {  // rows published before their stage was full
      for (size_t k = first; k < last; ++k) block_->Column(k)[row] = rows[k];
      ++row;
    }
  }
}

PlotRows::~PlotRows() {
  writers_.Stop();
  prefault_.Stop();
}

void PlotRows::SetWidth(size_t width, bool plain) {
  width_ = width;
  plain_ = plain;
  staged_ = !plain && width >= kStaged;
}

void PlotRows::Reserve(size_t rows, std::mutex* mu) {
  if (rows <= capacity_) return;
  Flush();          // every row so far is in the columns, none left in the ring
  writers_.Stop();  // they work on the block that is about to be replaced
  prefault_.Stop();
  auto fresh = std::make_shared<const ColumnBlock>(width_, rows);
  // The rows below the count stay as they are: readers may go on reading the old block meanwhile.
  const size_t kept = written_;
  if (block_)
    for (size_t k = 0; k < width_; ++k)
      std::memcpy(fresh->Column(k), block_->Column(k), kept * sizeof(double));
  base_ = fresh->Column(0);
  step_ = staged_ ? 1 : fresh->Stride();
  capacity_ = rows;
  std::shared_ptr<const ColumnBlock> old;
  {
    std::unique_lock<std::mutex> lock;
    if (mu) lock = std::unique_lock(*mu);
    old = std::exchange(block_, fresh);
  }
  StartHelpers();
  old.reset();  // with no lock held: a large block takes a while to give back
}

void PlotRows::Begin() {
  writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (!helping_ && block_) StartHelpers();  // a run that goes on after a halt
}

void PlotRows::StartHelpers() {
  helping_ = true;
  if (plain_) return;
  if (!staged_) {
    if (block_->Mapped()) prefault_.Start(*block_, written_);
    return;
  }
  if (!ring_) {
    // Rows for several times as long as the writers wait between looks (a tenth of a
    // millisecond), and few enough to stay in the caches: a larger ring only costs more fresh
    // pages and misses.
    const size_t fit = kRing / (width_ * sizeof(double)) / kStage * kStage;
    ringRows_ = std::min((capacity_ + kStage - 1) / kStage * kStage, std::max(2 * kStage, fit));
    ring_ = std::make_unique_for_overwrite<double[]>(ringRows_ * width_);
  }
  writers_.Start(*block_, ring_.get(), ringRows_, written_, block_->Mapped());
}

void PlotRows::StageFilled() {
  writers_.Fill(written_);
  // The next stage takes the place in the ring of rows the writers must be done with.
  if (written_ + kStage > ringRows_) writers_.WaitFor(written_ + kStage - ringRows_);
}

void PlotRows::Flush() {
  if (!staged_ || !block_) return;  // a narrow row is published as it is written
  writers_.Fill(written_);
  writers_.WaitFor(written_);
}

void PlotRows::FlushIfWriter() {
  if (writer_.load(std::memory_order_relaxed) == std::this_thread::get_id()) Flush();
}

void PlotRows::Finish() {
  Flush();
  writer_.store(std::thread::id(), std::memory_order_relaxed);
  helping_ = false;
  const size_t touched = std::max(writers_.Stop(), prefault_.Stop());
  if (block_) block_->Discard(written_, touched);
  ring_.reset();
}

int Plot::Index(const std::string& lowerName) const {
  auto it = std::find(vectors.begin(), vectors.end(), lowerName);
  return it == vectors.end() ? -1 : static_cast<int>(it - vectors.begin());
}

int VectorKind(const std::string& name) {
  if (name == "time") return 1;
  if (name.rfind("v(", 0) == 0) return 2;
  if (name.rfind("i(", 0) == 0) return 3;
  return 4;
}

PlotStore::PlotStore() {
  auto constants = std::make_shared<Plot>();
  constants->name = "const";
  constants->title = "constants";
  constants->type = "Constants";
  constants->vectors = {"pi", "e", "c", "boltz", "echarge", "kelvin", "planck"};
  const double values[] = {std::numbers::pi, std::numbers::e, 299792458.0,   1.380649e-23,
                           1.602176634e-19,  -273.15,         6.62607015e-34};
  constants->rows.SetWidth(constants->vectors.size());
  constants->rows.Reserve(1);
  double* row = constants->rows.Next();
  for (size_t k = 0; k < std::size(values); ++k) row[k * constants->rows.Step()] = values[k];
  constants->rows.Publish();
  plots_.push_back(constants);
  current_ = constants.get();
}

std::shared_ptr<Plot> PlotStore::Add(const std::string& kind) {
  auto plot = std::make_shared<Plot>();
  plot->name = kind + std::to_string(++counter_);
  plots_.push_back(plot);
  for (const auto& p : plots_)
    if (p.get() == current_) previous_ = p;
  current_ = plot.get();
  return plot;
}

void PlotStore::Retract(const std::shared_ptr<Plot>& plot) {
  std::erase(plots_, plot);
  if (current_ != plot.get()) return;
  const std::shared_ptr<Plot> previous = previous_.lock();
  current_ = previous && std::find(plots_.begin(), plots_.end(), previous) != plots_.end()
                 ? previous.get()
                 : plots_.back().get();
}

Plot* PlotStore::Find(const std::string& name) {
  std::string lower = Lower(name);
  for (const auto& plot : plots_)
    if (plot->name == lower) return plot.get();
  return nullptr;
}

bool PlotStore::FindVector(const std::string& name, Plot*& plot, int& index) {
  std::string lower = Lower(name);
  plot = current_;
  size_t dot = lower.find('.');
  if (dot != std::string::npos && dot < lower.find('(')) {
    if (Plot* named = Find(lower.substr(0, dot))) {
      plot = named;
      lower = lower.substr(dot + 1);
    }
  }
  index = plot ? plot->Index(lower) : -1;
  return index >= 0;
}

void PlotStore::Erase(const std::function<bool(const std::shared_ptr<Plot>&)>& gone) {
  auto erased = [&](const std::shared_ptr<Plot>& p) { return p->name != "const" && gone(p); };
  bool currentGone = erased(*std::find_if(plots_.begin(), plots_.end(),
                                          [&](const auto& p) { return p.get() == current_; }));
  std::erase_if(plots_, erased);
  if (currentGone) current_ = plots_.back().get();
}

}  // namespace corvex
