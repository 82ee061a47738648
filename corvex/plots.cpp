#include "plots.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "netlist.h"

namespace corvex {

namespace {

constexpr uintptr_t kPage = 4096;
// How often a thread that is kLead ahead of the run looks whether it may go on: the run takes
// milliseconds to fill kLead.
constexpr auto kPoll = std::chrono::microseconds(100);

// Gives a mapping back. The kernel frees small pages at about 8 GB/s on one thread, and a run's
// results are often tens of megabytes, most of the time a process that made them takes to exit.
// Discarding the pages of parts of a large mapping on several threads at once (which, unlike
// unmapping, they may do side by side) leaves little for the unmapping itself.
void Unmap(void* data, size_t bytes) {
  constexpr size_t kParts = 3, kSplitFrom = size_t{32} << 20;
  if (bytes >= kSplitFrom) {
    const size_t part = (bytes / kParts) & ~(kPage - 1);
    auto discard = [data, bytes, part](size_t k) {
      const size_t end = k + 1 == kParts ? bytes : (k + 1) * part;
      madvise(static_cast<char*>(data) + k * part, end - k * part, MADV_DONTNEED);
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
  munmap(data, bytes);
}

}  // namespace

void Prefault::Start(void* begin, size_t bytes) {
  // From the first whole page: one the array shares with rows already written is mapped anyway.
  // Far beyond what a run writes soon it would only take memory early.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(begin) + bytes;
  if (end <= from) return;
  end = from + std::min<size_t>(end - from, kMaxAhead);
  stop_ = false;
  runAt_.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_relaxed);
  clear_ = 0;
  madvise(reinterpret_cast<void*>(from), end - from, MADV_NOHUGEPAGE);
  const uintptr_t first = from & ~(kChunk - 1);
  for (int t = 0; t < kThreads; ++t) at_[t].store(first + t * kChunk, std::memory_order_relaxed);
  for (int t = 0; t < kThreads; ++t) {
    try {
      threads_[t] = std::thread([this, t, from, end] { Touch(t, from, end); });
    } catch (const std::exception&) {  // no thread to be had: the run touches this share itself
      at_[t].store(UINTPTR_MAX, std::memory_order_relaxed);
    }
  }
}

void Prefault::Touch(int thread, uintptr_t from, uintptr_t end) {
  for (uintptr_t chunk = at_[thread].load(std::memory_order_relaxed); chunk < end;
       chunk += kThreads * kChunk) {
    while (chunk >= runAt_.load(std::memory_order_relaxed) + kLead &&
           !stop_.load(std::memory_order_relaxed))
      std::this_thread::sleep_for(kPoll);
    if (stop_.load(std::memory_order_relaxed)) break;
    const uintptr_t lo = std::max(chunk, from), hi = std::min(end, chunk + kChunk);
    for (uintptr_t page = lo; page < hi; page += kPage)
      *reinterpret_cast<volatile char*>(page) = 0;  // what fresh memory holds anyway
    at_[thread].store(chunk + kThreads * kChunk, std::memory_order_release);
  }
  at_[thread].store(UINTPTR_MAX, std::memory_order_release);  // it writes no more
}

void Prefault::CatchUp(uintptr_t to) {
  uintptr_t clear = UINTPTR_MAX;
  for (const auto& at : at_) {
    uintptr_t seen;
    while (to > (seen = at.load(std::memory_order_acquire))) std::this_thread::yield();
    clear = std::min(clear, seen);
  }
  clear_ = clear;
}

void Prefault::Stop() {
  stop_ = true;
  for (int t = 0; t < kThreads; ++t) {
    if (threads_[t].joinable()) threads_[t].join();
    at_[t].store(UINTPTR_MAX, std::memory_order_relaxed);
  }
}

PlotRows::~PlotRows() {
  prefault_.Stop();
  if (mapped_)
    Unmap(data_, capacity_ * width_ * sizeof(double));
  else
    ::operator delete(data_);
}

void PlotRows::Reserve(size_t rows) {
  if (rows <= capacity_) return;
  prefault_.Stop();  // it works on the storage that is about to move
  const size_t kept = count_.load(std::memory_order_relaxed) * width_;
  const size_t oldBytes = capacity_ * width_ * sizeof(double);
  const size_t bytes = rows * width_ * sizeof(double);
  // The kernel moves a mapping's pages, already populated, without copying them; it cannot when
  // the mapping was split (its first kMaxAhead asked for small pages).
  void* fresh = mapped_ ? mremap(data_, oldBytes, bytes, MREMAP_MAYMOVE) : MAP_FAILED;
  if (fresh == MAP_FAILED) {
    if (bytes < kLarge) {
      fresh = ::operator new(bytes);
    } else {
      fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (fresh == MAP_FAILED) throw std::bad_alloc();
    }
    if (kept) std::memcpy(fresh, data_, kept * sizeof(double));
    if (mapped_)
      Unmap(data_, oldBytes);
    else
      ::operator delete(data_);
  }
  data_ = static_cast<double*>(fresh);
  capacity_ = rows;
  mapped_ = bytes >= kLarge;
  if (mapped_) prefault_.Start(data_ + kept, bytes - kept * sizeof(double));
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
  const double values[] = {M_PI,    M_E,           299792458.0, 1.380649e-23, 1.602176634e-19,
                           -273.15, 6.62607015e-34};
  constants->rows.SetWidth(constants->vectors.size());
  constants->rows.Reserve(1);
  std::copy(std::begin(values), std::end(values), constants->rows.Next());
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
