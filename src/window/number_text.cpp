#include "window/number_text.h"

#include <QLocale>
#include <cmath>

std::optional<double> TextToFloat(const QString& text) {
  QLocale format;  // the application's number format, which is the system's
  format.setNumberOptions(QLocale::RejectGroupSeparator);
  bool ok = false;
  const double value = format.toDouble(text, &ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}
