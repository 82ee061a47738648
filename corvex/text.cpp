#include "text.h"

#include <charconv>

namespace corvex {

std::string FormatE(double value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 6);
  return std::string(buffer, end.ptr);
}

std::string FormatG(double value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end.ptr);
}

std::string FormatRough(double value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 3);
  return std::string(buffer, end.ptr);
}

RoughPair FormatAgainst(double value, double limit) {
  RoughPair rough{FormatRough(value), FormatRough(limit)};
  if (rough.value != rough.limit) return rough;
  auto full = [](double v) {
    char buffer[400];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    return std::string(buffer, end.ptr);
  };
  return {full(value), full(limit)};
}

}  // namespace corvex
