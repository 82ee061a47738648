// A plot's values, a column per vector: the threads that touch a large block's pages ahead of the
// run keep within a stretch of where the run writes and follow its rows, in every column; a wide
// row's values reach their columns through the ring, in whole stages and in the rows published
// before a stage is full, also across a growth of the block; a grown block keeps the rows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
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

// The pages that hold the rows [from, to) of column k, and how many of them are in memory.
struct Pages {
  size_t all, in;
};
Pages ColumnPages(const ColumnBlock& block, size_t k, size_t from, size_t to) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const char* begin = reinterpret_cast<const char*>(block.Column(k) + from);
  const char* end = reinterpret_cast<const char*>(block.Column(k) + to);
  const size_t all =
      (reinterpret_cast<uintptr_t>(end) - 1) / page - reinterpret_cast<uintptr_t>(begin) / page + 1;
  return {all, Resident(begin, end)};
}

// The pages wholly within the rows [from, to) of every column that are in memory.
size_t ResidentWithin(const ColumnBlock& block, size_t from, size_t to) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  size_t n = 0;
  for (size_t k = 0; k < block.Width(); ++k) {
    const auto begin =
        (reinterpret_cast<uintptr_t>(block.Column(k) + from) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<uintptr_t>(block.Column(k) + to) & ~(page - 1);
    if (end > begin)
      n += Resident(reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(end));
  }
  return n;
}

// Waits, up to a bound a loaded machine never reaches, until every page of the rows [from, to)
// of every column is in.
bool AllResident(const ColumnBlock& block, size_t from, size_t to) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (size_t k = 0; k < block.Width(); ++k)
    for (Pages p = ColumnPages(block, k, from, to); p.in < p.all;
         p = ColumnPages(block, k, from, to)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  return true;
}

// Whole numbers, which every way of computing them gives alike.
double ValueAt(size_t row, size_t column) { return static_cast<double>(row * 16384 + column); }

// Row Written() of rows, its values ValueAt; rows are written and published one at a time.
void WriteRow(PlotRows& rows) {
  const size_t row = rows.Written();
  double* at = rows.Next();
  for (size_t k = 0; k < rows.Width(); ++k) at[k * rows.Step()] = ValueAt(row, k);
  rows.Publish();
}

// The rows below Count() hold their values, every column of them.
void ExpectRowsBelowCount(const PlotRows& rows) {
  const size_t count = rows.Count();
  for (size_t row = 0; row < count; ++row)
    for (size_t k = 0; k < rows.Width(); ++k)
      ASSERT_EQ(rows.At(row, k), ValueAt(row, k)) << "row " << row << " column " << k;
}

TEST(PlotRows, PagesAreTouchedAheadOfTheRunWithinTheLead) {
  constexpr size_t kWidth = 128, kRowBytes = kWidth * sizeof(double);
  static_assert(kWidth < PlotRows::kStaged);  // written straight into the columns
  constexpr size_t kRows = (size_t{64} << 20) / kRowBytes;
  constexpr size_t kLead = Prefault::kLead / kRowBytes, kChunk = Prefault::kChunk / kRowBytes;
  // The threads touch whole stretches, and the pages the stretches' ends fall into.
  constexpr size_t kReach = kLead + kChunk + 4096 / sizeof(double);
  PlotRows rows;
  rows.SetWidth(kWidth);
  rows.Reserve(kRows);
  rows.Begin();
  const ColumnBlock& block = *rows.Block();
  ASSERT_TRUE(block.Mapped());
  // While the run sets up, no row written yet: its first stretch only.
  ASSERT_TRUE(AllResident(block, 0, kLead / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time enough to touch it all
  EXPECT_EQ(ResidentWithin(block, kReach, kRows), 0u);
  // Rows written: the threads go on ahead of them, and no further.
  const size_t written = kRows / 2;
  for (size_t r = 0; r < written; ++r) WriteRow(rows);
  ASSERT_TRUE(AllResident(block, 0, written + kLead / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ResidentWithin(block, written + kReach, kRows), 0u);
  EXPECT_EQ(rows.Count(), written);
  ExpectRowsBelowCount(rows);
  // The run ends: the pages touched past its rows are given back.
  rows.Finish();
  EXPECT_EQ(ResidentWithin(block, written, kRows), 0u);
  EXPECT_EQ(rows.Count(), written);
}

// A writer that leaves out Next's look at the threads for as many rows as StraightRows allows
// writes only rows the threads are done with, never past the room, and the rows stay in order.
TEST(PlotRows, RowsWrittenStraightAreOnesTheThreadsAreDoneWith) {
  constexpr size_t kWidth = 6, kRowBytes = kWidth * sizeof(double);
  constexpr size_t kRows = (size_t{32} << 20) / kRowBytes;
  PlotRows rows;
  rows.SetWidth(kWidth);
  rows.Reserve(kRows);
  rows.Begin();
  const ColumnBlock& block = *rows.Block();
  size_t count = 0, longest = 0;
  while (count < kRows) {
    rows.Next()[0] = static_cast<double>(count);
    rows.Publish();
    ++count;
    const size_t straight = rows.StraightRows();
    ASSERT_LE(count + straight, kRows);
    ASSERT_LE(straight * kRowBytes, Prefault::kLead / 4);
    if (straight > 0)
      for (size_t k = 0; k < kWidth; ++k) {
        const Pages p = ColumnPages(block, k, count, count + straight);
        ASSERT_EQ(p.in, p.all) << "row " << count << " column " << k;
      }
    for (size_t k = 0; k < straight; ++k) {
      rows.Row(count)[0] = static_cast<double>(count);
      rows.Publish(++count);
    }
    longest = std::max(longest, straight);
  }
  rows.Finish();
  EXPECT_EQ(rows.Count(), kRows);
  EXPECT_GT(longest * kRowBytes, Prefault::kChunk / 2);
  for (size_t r = 0; r < kRows; ++r) ASSERT_EQ(rows.At(r, 0), static_cast<double>(r)) << r;
}

// Rows of every width, in blocks large and small (threads or none), published whole stages at
// a time and in between (a host reading on the run's thread, a halt), across a growth of the
// block: every row below the count holds its values, and a reader that kept the old block reads
// them there still.
TEST(PlotRows, EveryRowReachesItsColumnsWhateverTheWidth) {
  const struct {
    size_t width, rows;
  } cases[] = {{1, 100},  {7, 70000},  {255, 60},   {256, 60},
               {300, 61}, {300, 4000}, {1003, 900}, {10003, 37}};
  for (const auto [width, rows0] : cases) {
    SCOPED_TRACE(std::to_string(width) + " values a row, room for " + std::to_string(rows0));
    PlotRows rows;
    rows.SetWidth(width);
    rows.Reserve(rows0);
    rows.Begin();
    // A few rows, then a flush in the middle of a stage, as a host reading from a callback
    // makes: the count reaches every row written.
    for (size_t r = 0; r < 13; ++r) WriteRow(rows);
    rows.FlushIfWriter();
    EXPECT_EQ(rows.Count(), 13u);
    ExpectRowsBelowCount(rows);
    while (!rows.Full()) WriteRow(rows);
    rows.Flush();
    EXPECT_EQ(rows.Count(), rows0);
    ExpectRowsBelowCount(rows);
    // Past the room: a new block, the old one as it was for a reader that keeps it.
    const std::shared_ptr<const ColumnBlock> old = rows.Block();
    rows.Reserve(2 * rows0 + 3);
    EXPECT_NE(rows.Block(), old);
    for (size_t r = 0; r < rows0 + 2; ++r) WriteRow(rows);
    rows.Finish();
    EXPECT_EQ(rows.Count(), 2 * rows0 + 2);
    ExpectRowsBelowCount(rows);
    for (size_t row = 0; row < rows0; row += std::max<size_t>(1, rows0 / 7))
      for (size_t k = 0; k < width; ++k) ASSERT_EQ(old->Column(k)[row], ValueAt(row, k)) << row;
  }
}

// Every column starts on a cache line, the next an odd number of lines on: a row's values fall
// into different sets of the cache, and a stage's lines are whole.
TEST(ColumnBlock, ColumnsStartOnLinesAnOddNumberOfLinesApart) {
  for (size_t rows : {1, 7, 8, 9, 512, 513, 100000})
    for (size_t width : {1, 3, 300}) {
      const ColumnBlock block(width, rows);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block.Column(0)) % 64, 0u) << rows;
      const size_t lines = block.Stride() * sizeof(double) / 64;
      EXPECT_EQ(block.Stride() * sizeof(double) % 64, 0u) << rows;
      EXPECT_EQ(lines % 2, 1u) << rows;
      EXPECT_GE(block.Stride(), rows);
      EXPECT_EQ(block.Column(width - 1), block.Column(0) + (width - 1) * block.Stride());
    }
}

}  // namespace
}  // namespace corvex
