#include "plots.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "netlist.h"

namespace corvex {

namespace {

constexpr uintptr_t kPage = 4096, kHugePage = uintptr_t{2} << 20;
// Small pages fault in at about 2 GB/s: a huge page that takes longer than they would.
constexpr auto kSlowHugePage = std::chrono::microseconds(1000);

}  // namespace

void Prefault::Start(void* begin, size_t bytes) {
  // Whole huge pages only, from the second on: the run is at the first before the threads have
  // started. Far beyond what a run writes soon it would only take memory early.
  uintptr_t end = reinterpret_cast<uintptr_t>(begin) + bytes;
  uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + 2 * kHugePage - 1) & ~(kHugePage - 1);
  if (end <= first) return;
  end = first + std::min<size_t>(end - first, kMaxAhead);
  stop_ = false;
  for (int t = 0; t < kThreads; ++t) at_[t].store(first + t * kHugePage, std::memory_order_relaxed);
  for (int t = 0; t < kThreads; ++t)
    threads_[t] = std::thread([this, t, end] {
      bool huge = true;
      for (uintptr_t chunk = at_[t].load(std::memory_order_relaxed);
           chunk < end && !stop_.load(std::memory_order_relaxed); chunk += kThreads * kHugePage) {
        auto since = std::chrono::steady_clock::now();
        for (uintptr_t page = chunk; page < std::min(end, chunk + kHugePage); page += kPage)
          *reinterpret_cast<volatile char*>(page) = 0;  // what fresh memory holds anyway
        at_[t].store(chunk + kThreads * kHugePage, std::memory_order_release);
        // A huge page the kernel has to make room for first (by compacting memory) can take
        // longer than the small pages it stands for: after one that slow, the rest go without.
        if (huge && std::chrono::steady_clock::now() - since > kSlowHugePage &&
            chunk + kHugePage < end) {
          madvise(reinterpret_cast<void*>(chunk + kHugePage), end - chunk - kHugePage,
                  MADV_NOHUGEPAGE);
          huge = false;
        }
      }
      at_[t].store(UINTPTR_MAX, std::memory_order_release);  // it writes no more
    });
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
    munmap(data_, capacity_ * width_ * sizeof(double));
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
  // the mapping was split (huge pages given up for part of it).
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
      munmap(data_, oldBytes);
    else
      ::operator delete(data_);
  }
  data_ = static_cast<double*>(fresh);
  capacity_ = rows;
  mapped_ = bytes >= kLarge;
  if (mapped_) {
    madvise(data_, bytes, MADV_HUGEPAGE);
    prefault_.Start(data_ + kept, bytes - kept * sizeof(double));
  }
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
  current_ = plot.get();
  return plot;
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
