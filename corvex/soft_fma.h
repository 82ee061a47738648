// a * b + c rounded once, as fma rounds it, without the processor's instruction: for a C library
// whose own fma does not round so.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvex::sys {

// The product split exactly into two doubles (Dekker), added to c with the sum's error kept
// (Knuth), the two low parts added with rounding to odd, which the last addition then rounds
// right (Boldo and Melquiond). Exact while no part under- or overflows: operands within 2^±450
// (c also 0). Beyond that it gives what outside does; zeros, infinities and NaNs come out as the
// plain expression gives them, which is what fma gives. Built without contraction of products
// into additions, or the splits would not be exact.
inline double SoftFma(double a, double b, double c, double (*outside)(double, double, double)) {
  if (a == 0 || b == 0 || c == 0 || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c))
    return a * b + c;
  constexpr double kLow = 0x1p-450, kHigh = 0x1p450;
  auto within = [&](double x) { return std::fabs(x) >= kLow && std::fabs(x) <= kHigh; };
  if (!within(a) || !within(b) || !within(c)) return outside(a, b, c);
  auto split = [](double x, double& hi, double& lo) {
    const double scaled = 134217729.0 * x;  // 2^27 + 1
    hi = scaled - (scaled - x);
    lo = x - hi;
  };
  auto twoSum = [](double x, double y, double& sum, double& error) {
    sum = x + y;
    const double back = sum - x;
    error = (x - (sum - back)) + (y - back);
  };
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  const double ph = a * b;
  const double pl = ((ah * bh - ph) + ah * bl + al * bh) + al * bl;
  double sh, sl;
  twoSum(c, ph, sh, sl);
  double low, error;
  twoSum(sl, pl, low, error);
  // Rounded to odd: an inexact sum that came out even goes to its neighbour on the side of the
  // exact one, which is odd.
  if (error != 0 && (std::bit_cast<uint64_t>(low) & 1) == 0)
    low = std::nextafter(low, error > 0 ? std::numeric_limits<double>::infinity()
                                        : -std::numeric_limits<double>::infinity());
  return sh + low;
}

}  // namespace corvex::sys
