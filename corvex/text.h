// Number formatting that does not depend on the process locale (a host may have changed it).
#pragma once

#include <string>

namespace corvex {

// Scientific notation with six digits after the point: "1.000000e-05".
std::string FormatE(double value);

// The shortest text that reads back as the same value: "1e-05", "0.5".
std::string FormatG(double value);

// Three significant digits, for sizes in messages: "1e+12", "300".
std::string FormatRough(double value);

// A size and the limit it passes, for a message: both rounded as FormatRough does, unless they
// would then read the same ("1e+08" for 100000001 and 100000000); then both in full.
struct RoughPair {
  std::string value, limit;
};
RoughPair FormatAgainst(double value, double limit);

}  // namespace corvex
