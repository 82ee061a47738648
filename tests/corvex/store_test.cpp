// A wide row's store: every value of a point goes into the host's record and the plot's row, in
// each of the ways the machine may take, whatever the row's alignment, the count of nodes and the
// currents after them; nothing else in the record or around the row changes.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "run.h"

namespace corvex {
namespace {

#if defined(__SSE2__)

using StoreRow = size_t (*)(double time, const double* x, size_t nodes,
                            std::span<const int> currents, VectorValue* values, double* row);

bool SameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

void CheckStore(StoreRow store) {
  const struct {
    size_t nodes;
    std::vector<int> currents;
  } cases[] = {{0, {}},        {1, {}},  {7, {}},    {8, {1}}, {9, {}},
               {15, {20, 16}}, {16, {}}, {17, {18}}, {63, {}}, {300, {305, 301, 302}}};
  constexpr double kUntouched = -7.5;
  for (const auto& [nodes, currents] : cases)
    for (size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(std::to_string(nodes) + " nodes, " + std::to_string(currents.size()) +
                   " currents, row at +" + std::to_string(shift));
      std::vector<double> x(310);
      for (size_t k = 0; k < x.size(); ++k) x[k] = 0.125 * static_cast<double>(k) - 3.0;
      x[0] = -0.0;
      const size_t count = 1 + nodes + currents.size();
      // Records with every field set, and one more past the point's that must stay as it was.
      std::vector<char> names(count + 1);
      std::vector<VectorValue> records(count + 1);
      for (size_t k = 0; k < records.size(); ++k)
        records[k] = {&names[k], kUntouched, 1.0 + static_cast<double>(k), k == 0, true};
      // The row inside a cache-line-aligned buffer, with guards before and after it.
      alignas(64) static double buffer[8 + 320 + 8];
      std::fill(std::begin(buffer), std::end(buffer), kUntouched);
      double* row = buffer + 8 + shift;

      ASSERT_EQ(store(2.5e-6, x.data(), nodes, currents, records.data(), row), count);

      std::vector<double> expected{2.5e-6};
      expected.insert(expected.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(nodes));
      for (int column : currents) expected.push_back(x[static_cast<size_t>(column)]);
      for (size_t k = 0; k < count; ++k) {
        EXPECT_TRUE(SameBits(row[k], expected[k])) << "row " << k;
        EXPECT_TRUE(SameBits(records[k].value, expected[k])) << "record " << k;
      }
      for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_EQ(records[k].name, &names[k]) << k;
        EXPECT_EQ(records[k].secondValue, 1.0 + static_cast<double>(k)) << k;
        EXPECT_EQ(records[k].isScale, k == 0) << k;
        EXPECT_TRUE(records[k].secondFlag) << k;
      }
      EXPECT_EQ(records[count].value, kUntouched);
      for (const double* at = buffer; at < row; ++at) EXPECT_EQ(*at, kUntouched);
      for (const double* at = row + count; at < std::end(buffer); ++at) EXPECT_EQ(*at, kUntouched);
    }
}

TEST(StoreWide, TwoAtATimeStoresEveryValueOnce) { CheckStore(StoreWideSse2); }

#endif

}  // namespace
}  // namespace corvex
