#include "binding/number_format.h"

#include <charconv>
#include <cmath>

namespace binding {

std::string FormatScientific(double value, std::string_view decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0.0)
    return "0E+00";  // a negative zero too: a sign on nothing tells the user nothing

  // The shortest form that rounds correctly: "d.ddde+XX" (at least two exponent digits).
  char digits[32];
  const std::to_chars_result written =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific, 3);
  const std::string_view text(digits, static_cast<std::size_t>(written.ptr - digits));
  const std::size_t exponent = text.find('e');
  const std::size_t point = text.find('.');
  std::string_view fraction = text.substr(point + 1, exponent - point - 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);

  std::string out(text.substr(0, point));  // the sign, if any, and the leading digit
  if (!fraction.empty()) {
    out += decimalSeparator;
    out += fraction;
  }
  out += 'E';
  out += text.substr(exponent + 1);  // sign and digits
  return out;
}

}  // namespace binding
