// The vector monitor's "#.###E+00" format: for any double (the first eight bytes, NaN, the
// infinities and subnormals included) and decimal separator (the rest, when it holds no character
// of the format itself), the text has the format's shape, and read back it is the value rounded
// to four significant digits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "binding/number_format.h"

namespace {

[[noreturn]] void Fail(const char* what, double value, const std::string& text) {
  std::fprintf(stderr, "%s: %.17g gave \"%s\"\n", what, value, text.c_str());
  std::abort();
}

std::string Escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(double)) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);
  std::string separator(reinterpret_cast<const char*>(data) + sizeof value, size - sizeof value);
  if (separator.empty() || separator.size() > 4 ||
      separator.find_first_of("0123456789E+-\0", 0, 15) != std::string::npos)
    separator = ".";

  const std::string text = binding::FormatScientific(value, separator);
  if (std::isnan(value)) {
    if (text != "NAN") Fail("NaN", value, text);
    return 0;
  }
  if (std::isinf(value)) {
    if (text != (value > 0 ? "INF" : "-INF")) Fail("an infinity", value, text);
    return 0;
  }
  if (value == 0) {
    if (text != "0E+00") Fail("zero", value, text);
    return 0;
  }
  const std::regex shape("(-?[1-9])(" + Escaped(separator) +
                         "([0-9]{0,2}[1-9]))?E([+-][0-9]{2,3})");
  std::smatch parts;
  if (!std::regex_match(text, parts, shape)) Fail("not the format's shape", value, text);
  if ((value < 0) != (text[0] == '-')) Fail("the wrong sign", value, text);

  // In long double, where the largest values rounded up still fit.
  const long double read =
      std::strtold((parts[1].str() + "." + parts[3].str() + "E" + parts[4].str()).c_str(), nullptr);
  // Four significant digits: at most half a unit of the last one off.
  const long double unit = std::pow(10.0L, std::stoi(parts[4].str()) - 3);
  if (std::fabs(read - value) > 0.5L * unit * (1 + 1e-9L))
    Fail("not the value rounded", value, text);
  return 0;
}
