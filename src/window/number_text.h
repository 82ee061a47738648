// Reading a number the user typed.
#pragma once

#include <QString>
#include <optional>

// The standard text-to-number conversion with the current number format: decimal notation with
// optional sign, fraction and exponent, the format's decimal separator, leading and trailing
// blanks allowed. Group separators, infinities and "nan" are not numbers here.
std::optional<double> TextToFloat(const QString& text);
