// The number reading of Set Bkpt, in three number formats (the first byte picks one: "0" C,
// "1" German, "2" English): whatever it
// accepts is a finite number written with digits that reads back the same; and in the C format
// every plain decimal number is accepted with the value the C library reads.
#include <QLocale>
#include <QString>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "window/number_text.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
  std::abort();
}

bool HoldsDigit(const QString& text) {
  for (const QChar c : text) {
    if (c.isDigit()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const QLocale::Language kFormats[] = {QLocale::C, QLocale::German, QLocale::English};
  const QLocale::Language language = kFormats[data[0] % 3];
  QLocale::setDefault(QLocale(language));
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const QString text = QString::fromLocal8Bit(bytes);

  const std::optional<double> value = TextToFloat(text);
  if (value) {
    if (!std::isfinite(*value)) Fail("not finite", bytes);
    if (!HoldsDigit(text)) Fail("a number without a digit", bytes);
    QLocale format;
    format.setNumberOptions(QLocale::OmitGroupSeparator);
    const QString written = format.toString(*value, 'g', 17);
    if (TextToFloat(written) != value) Fail("does not read back", written.toStdString());
  }

  if (language == QLocale::C) {
    static const std::regex kPlainDecimal(
        "[ \\t]*[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?[ \\t]*");
    if (std::regex_match(bytes, kPlainDecimal)) {
      // Beyond the range of a double ("2e-400", "1e400") the C library only comes near.
      errno = 0;
      const double expected = std::strtod(bytes.c_str(), nullptr);
      if (errno != ERANGE && value != expected) Fail("a plain decimal misread", bytes);
    }
  }
  return 0;
}
