// Number formatting that does not depend on the process locale (a host may have changed it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// What a text handed to the host may be: at most this many bytes of UTF-8 without control
// characters (a tab aside).
constexpr size_t kMaxHostText = 64 * 1024;
bool IsHostText(std::string_view text, size_t max = kMaxHostText);
// Makes the length bytes at text such a text in place, needing no memory: each byte that is not
// part of a well-formed UTF-8 sequence and each control character becomes '?', and the text is
// cut after the last whole character that fits in max bytes. Returns the length kept.
size_t ToHostText(char* text, size_t length, size_t max = kMaxHostText);
void ToHostText(std::string& text);

}  // namespace corvex
