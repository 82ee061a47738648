#include "binding/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct FormatCase {
  double value;
  const char* separator;
  const char* text;
};

TEST(NumberFormat, ScientificWithAtMostThreeDecimals) {
  const double inf = std::numeric_limits<double>::infinity();
  const FormatCase cases[] = {
      {3.5, ".", "3.5E+00"},
      {0.0028, ".", "2.8E-03"},
      {123.4567, ".", "1.235E+02"},
      {-0.25, ".", "-2.5E-01"},
      {1.0, ".", "1E+00"},  // no separator when no digit follows it
      {1234.0, ".", "1.234E+03"},
      // Rounded as the double is, not as its decimal text looks.
      {1.2345e-7, ".", "1.235E-07"},  // a little above the tie
      {1.0005, ".", "1E+00"},         // a little below it
      {0.0015, ".", "1.5E-03"},
      // Rounding that carries into the next decade.
      {9.9996, ".", "1E+01"},
      {-9.9996, ".", "-1E+01"},
      {9.9994, ".", "9.999E+00"},
      {99999.0, ".", "1E+05"},
      // Exponents of three digits, and the ends of the range.
      {1e-300, ".", "1E-300"},
      {1e300, ".", "1E+300"},
      {-2.5e123, ".", "-2.5E+123"},
      {std::numeric_limits<double>::max(), ".", "1.798E+308"},
      {std::numeric_limits<double>::min(), ".", "2.225E-308"},
      // Denormals.
      {std::numeric_limits<double>::denorm_min(), ".", "4.941E-324"},
      {1e-310, ".", "1E-310"},
      // Zero of either sign, NaN and the infinities.
      {0.0, ".", "0E+00"},
      {-0.0, ".", "0E+00"},
      {std::nan(""), ".", "NAN"},
      {-std::nan(""), ".", "NAN"},
      {inf, ".", "INF"},
      {-inf, ".", "-INF"},
      // The user's decimal separator, whatever it is.
      {3.5, ",", "3,5E+00"},
      {-1.235e-12, ",", "-1,235E-12"},
      {2.0, ",", "2E+00"},
      {1.5, "\xD9\xAB",
       "1\xD9\xAB"
       "5E+00"},  // a separator of more than one byte
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " with '" << c.separator << "'");
    EXPECT_EQ(binding::FormatScientific(c.value, c.separator), c.text);
  }
}

}  // namespace
