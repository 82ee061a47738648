// A large result array: the threads that touch its pages ahead of the run keep within a stretch
// of where the run writes, and follow its rows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "plots.h"

namespace corvex {
namespace {

// The pages of [from, to) in memory.
size_t Resident(const char* from, const char* to) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
  const size_t bytes = reinterpret_cast<uintptr_t>(to) - begin;
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(begin), bytes, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// Waits, up to a bound a loaded machine never reaches, until every page of [from, to) is in.
bool AllResident(const char* from, const char* to) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = static_cast<size_t>(to - from) / page;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (Resident(from, to) < pages)
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

TEST(PlotRows, PagesAreTouchedAheadOfTheRunWithinTheLead) {
  constexpr size_t kWidth = 1024, kRowBytes = kWidth * sizeof(double);
  constexpr size_t kBytes = size_t{64} << 20, kRows = kBytes / kRowBytes;
  // The threads touch whole chunks, from the chunk of the array's first page.
  constexpr size_t kReach = Prefault::kLead + 2 * Prefault::kChunk;
  PlotRows rows;
  rows.SetWidth(kWidth);
  rows.Reserve(kRows);
  ASSERT_GE(kBytes, PlotRows::kLarge);
  const char* begin = reinterpret_cast<const char*>(rows.Next());
  const char* end = begin + kBytes;
  // While the run sets up, no row written yet: its first stretch only.
  ASSERT_TRUE(AllResident(begin, begin + Prefault::kLead / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time enough to touch it all
  EXPECT_EQ(Resident(begin + kReach, end), 0u);
  // Rows written: the threads go on ahead of them, and no further.
  const size_t written = kRows / 2;
  for (size_t r = 0; r < written; ++r) {
    double* row = rows.Next();
    for (size_t k = 0; k < kWidth; ++k) row[k] = static_cast<double>(r + k);
    rows.Publish();
  }
  const char* at = begin + written * kRowBytes;
  ASSERT_TRUE(AllResident(begin, at + Prefault::kLead / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Resident(at + kReach, end), 0u);
  // Every row as written, the last one included.
  for (size_t r = 0; r < written; r += written - 1) {
    EXPECT_EQ(rows.At(r, 0), static_cast<double>(r));
    EXPECT_EQ(rows.At(r, kWidth - 1), static_cast<double>(r + kWidth - 1));
  }
  rows.StopPrefault();
}

// A writer that leaves out Next's look at the threads for as many rows as StraightRows allows
// writes only rows the threads are done with, never past the room, and the rows stay in order.
TEST(PlotRows, RowsWrittenStraightAreOnesTheThreadsAreDoneWith) {
  constexpr size_t kWidth = 6, kRowBytes = kWidth * sizeof(double);
  constexpr size_t kRows = (size_t{32} << 20) / kRowBytes;
  PlotRows rows;
  rows.SetWidth(kWidth);
  rows.Reserve(kRows);
  size_t count = 0, longest = 0;
  while (count < kRows) {
    double* row = rows.Next();
    row[0] = static_cast<double>(count);
    rows.Publish();
    ++count;
    const size_t straight = rows.StraightRows();
    ASSERT_LE(count + straight, kRows);
    ASSERT_LE(straight * kRowBytes, Prefault::kLead / 4);
    if (straight > 0) {
      const char* from = reinterpret_cast<const char*>(rows.Row(count));
      const char* to = from + straight * kRowBytes;
      const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      const size_t pages = (reinterpret_cast<uintptr_t>(to) - 1) / page -
                           reinterpret_cast<uintptr_t>(from) / page + 1;
      ASSERT_EQ(Resident(from, to), pages) << "row " << count;
    }
    for (size_t k = 0; k < straight; ++k) {
      rows.Row(count)[0] = static_cast<double>(count);
      rows.Publish(++count);
    }
    longest = std::max(longest, straight);
  }
  rows.StopPrefault();
  EXPECT_EQ(rows.Count(), kRows);
  EXPECT_GT(longest * kRowBytes, Prefault::kChunk / 2);
  for (size_t r = 0; r < kRows; ++r) ASSERT_EQ(rows.At(r, 0), static_cast<double>(r)) << r;
}

}  // namespace
}  // namespace corvex
