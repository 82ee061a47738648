#include "text.h"

#include <algorithm>
#include <charconv>

namespace corvex {

std::string FormatE(double value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 6);
  return std::string(buffer, end.ptr);
}

std::string FormatG(double value) {
  char buffer[64];
  // With no format given, the shorter of fixed and scientific is taken: 100000 gives 1e+05.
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

namespace {

// The length of the well-formed UTF-8 sequence at text, or 0 when none starts there.
size_t SequenceLength(const unsigned char* text, size_t left) {
  const unsigned char c = text[0];
  if (c < 0x80) return 1;
  size_t length;
  unsigned code, minimum;
  if ((c & 0xE0) == 0xC0) {
    length = 2, code = c & 0x1F, minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, code = c & 0x0F, minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, code = c & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool Control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

bool IsHostText(std::string_view text, size_t max) {
  if (text.size() > max) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceLength(bytes + i, text.size() - i);
    if (n == 0 || (n == 1 && Control(bytes[i]))) return false;
    i += n;
  }
  return true;
}

size_t ToHostText(char* text, size_t length, size_t max) {
  auto* bytes = reinterpret_cast<unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    size_t n = SequenceLength(bytes + i, length - i);
    if (i + std::max<size_t>(n, 1) > max) break;
    if (n == 0 || (n == 1 && Control(bytes[i]))) {
      bytes[i] = '?';
      n = 1;
    }
    i += n;
  }
  return i;
}

void ToHostText(std::string& text) { text.resize(ToHostText(text.data(), text.size())); }

}  // namespace corvex
