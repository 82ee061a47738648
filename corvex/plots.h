// The plots a session keeps: the constants and the results of every run, one row per point, in
// memory made for large arrays written once front to back.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvex {

// Large result arrays come from anonymous mappings marked for huge pages: a run writes its
// values once, front to back, and with small pages first-touch faults cost more than the run.
template <class T>
struct ResultAllocator {
  using value_type = T;
  static constexpr size_t kLarge = size_t{4} << 20;
  ResultAllocator() = default;
  template <class U>
  ResultAllocator(const ResultAllocator<U>&) {}
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kLarge) return std::allocator<T>().allocate(n);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kLarge)
      std::allocator<T>().deallocate(p, n);
    else
      munmap(p, n * sizeof(T));
  }
  bool operator==(const ResultAllocator&) const { return true; }
};

// Fresh memory is zeroed by the kernel on first touch, which for a large result array costs as
// much as the run itself. This populates the array's pages on another core while the run fills
// it; populating leaves the contents alone, so the two never disturb each other.
class Prefault {
 public:
  ~Prefault() { Stop(); }
  void Start(void* begin, size_t bytes);
  // Before the array moves or goes away.
  void Stop();

 private:
  static constexpr size_t kMaxAhead = size_t{512} << 20;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Stored results of one analysis: the values of all its vectors, one row per point.
struct Plot {
  std::string name, title, type, date;
  std::vector<std::string> vectors;
  int scale = -1;
  std::vector<double, ResultAllocator<double>> data;
  size_t rows = 0;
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
  int counter_ = 0;
};

}  // namespace corvex
