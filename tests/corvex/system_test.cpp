// The simulator's seam to the system: what counts as an absolute path here, and the software
// fused multiply-add that stands in for a C library's that does not round once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "soft_fma.h"
#include "system.h"

namespace corvex_test {
namespace {

struct PathCase {
  const char* path;
  bool posix, windows;  // absolute there
};

TEST(System, AbsolutePathsAreTheSystemsOwn) {
  const PathCase cases[] = {
      {"/tmp/deck.cir", true, true},     {"deck.cir", false, false},
      {"./deck.cir", false, false},      {"sub/deck.cir", false, false},
      {"C:\\decks\\a.cir", false, true}, {"c:/decks/a.cir", false, true},
      {"C:a.cir", false, true},          {"\\\\server\\share\\a.cir", false, true},
      {"\\decks\\a.cir", false, true},   {"", false, false},
      {"1:a.cir", false, false},         {":a.cir", false, false},
  };
  for (const PathCase& c : cases) {
#if defined(_WIN32)
    EXPECT_EQ(corvex::sys::IsAbsolutePath(c.path), c.windows) << c.path;
#else
    EXPECT_EQ(corvex::sys::IsAbsolutePath(c.path), c.posix) << c.path;
#endif
  }
}

// The reference: the processor's instruction where it has one, else the C library's fma (on
// Linux rounded once; not trusted elsewhere).
[[gnu::target("fma")]] double HardwareFma(double a, double b, double c) {
  return __builtin_fma(a, b, c);
}
bool HaveHardwareFma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}
double ReferenceFma(double a, double b, double c) {
  return HaveHardwareFma() ? HardwareFma(a, b, c) : std::fma(a, b, c);
}
double Outside(double, double, double) { return std::nan(""); }  // marks a value out of range

bool SameBits(double x, double y) {
  return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
}

TEST(System, SoftFmaRoundsOnceAsFmaDoes) {
#if defined(_WIN32)
  if (!HaveHardwareFma()) GTEST_SKIP() << "no fma instruction to compare with";
#endif
  // Products whose low half decides the rounding: ties, near-ties and cancellations.
  const double e = 0x1p-52;
  struct Triple {
    double a, b, c;
  };
  const Triple crafted[] = {
      {0.1, 10.0, -1.0},
      {1 + e, 1 + e, -1.0},
      {1 + e, 1 - e, -1.0},
      {1 + 0x1p-27, 1 + 0x1p-27, 0x1p-80},
      {1 + 0x1p-27, 1 - 0x1p-27, -0x1p-80},
      {3.0, 1.0 / 3.0, -1.0},
      {-7.25, 0.1, 0.725},
      {1e130, 1e-135, -1e-5},
      {0x1p449, 0x1p-449, 1.0},
      {1.0, 1.0, 0x1p-53},          // a tie in the sum, to even
      {1.0 + 2 * e, 1.0, 0x1p-53},  // a tie, to even upwards
      {1.0 + 0x1p-26, 1.0 + 0x1p-26, 0x1p-53},
      // The low parts' sum rounds onto the tie of the last addition, from below: only rounded to
      // odd does it stay off it.
      {1 + 0x1p-29, 0x1p-53 * (1 - 0x1p-29), 1 + e},
      {-(1 + 0x1p-29), 0x1p-53 * (1 - 0x1p-29), -(1 + e)},
      {0.0, 5.0, -3.0},
      {-0.0, 5.0, 0.0},
      {2.0, 3.0, 0.0},
  };
  for (const Triple& t : crafted) {
    const double soft = corvex::sys::SoftFma(t.a, t.b, t.c, Outside);
    EXPECT_TRUE(SameBits(soft, ReferenceFma(t.a, t.b, t.c)))
        << t.a << " * " << t.b << " + " << t.c << ": " << soft;
  }
  // Random operands over the range it is exact in, and sums that nearly cancel.
  std::mt19937_64 random(20270104);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0), exponent(-60.0, 60.0);
  std::bernoulli_distribution negative(0.5);
  auto draw = [&] {
    const double x = std::ldexp(mantissa(random), static_cast<int>(exponent(random)));
    return negative(random) ? -x : x;
  };
  int mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    const double a = draw(), b = draw();
    const double c = i % 2 == 0 ? draw() : -(a * b) * (1 + (i % 7) * 0x1p-50);
    const double soft = corvex::sys::SoftFma(a, b, c, Outside);
    if (!SameBits(soft, ReferenceFma(a, b, c)) && ++mismatches <= 5)
      ADD_FAILURE() << a << " * " << b << " + " << c << ": " << soft;
  }
  EXPECT_EQ(mismatches, 0);
  // Beyond its range it leaves the answer to the caller's fallback.
  EXPECT_TRUE(std::isnan(corvex::sys::SoftFma(0x1p600, 0x1p-600, 1.0, Outside)));
  EXPECT_TRUE(std::isnan(corvex::sys::SoftFma(1.0, 1.0, 0x1p-600, Outside)));
}

}  // namespace
}  // namespace corvex_test
