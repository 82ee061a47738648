// The number format of the vector monitor, "#.###E+00".
#pragma once

#include <string>
#include <string_view>

namespace binding {

// One digit, then decimalSeparator and at most three more digits with trailing zeros left out (the
// separator too when no digit follows it), rounded to the nearest; then "E", the exponent's sign
// and at least two exponent digits: 3.5 -> "3.5E+00", 0.0028 -> "2.8E-03", -0.25 -> "-2.5E-01",
// 9.9996 -> "1E+01", 1e-300 -> "1E-300". Zero of either sign is "0E+00"; NaN is "NAN" and the
// infinities "INF" and "-INF". The same text whatever the process locale is.
std::string FormatScientific(double value, std::string_view decimalSeparator);

}  // namespace binding
