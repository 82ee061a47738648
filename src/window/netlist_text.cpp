#include "window/netlist_text.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "window/file_names.h"

namespace netlist {

namespace {

// substr stops at the end of text, so a text shorter than prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The unsigned cast matters where char is signed: bytes from 128 up would be negative and be
// stripped as controls.
std::string_view WithoutLeadingControls(std::string_view line) {
  std::size_t first = 0;
  while (first < line.size() && static_cast<unsigned char>(line[first]) <= 32) ++first;
  return line.substr(first);
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The next LF and CR at or after start, each searched for again only once passed, so that
  // the text is scanned at memchr speed even for files of many megabytes.
  std::size_t nextLf = text.find('\n');
  std::size_t nextCr = text.find('\r');
  std::size_t start = 0;
  while (start < text.size()) {
    // npos is the largest value and never below start, so a character that is absent is not
    // searched for again.
    if (nextLf < start) nextLf = text.find('\n', start);
    if (nextCr < start) nextCr = text.find('\r', start);
    const std::size_t end = std::min(nextLf, nextCr);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    // In "a\r\nb" the CR is at 1 and the LF at 2: start becomes 2, equals nextLf and moves on to
    // 3.
    if (end == nextCr && nextLf == start) ++start;  // CR LF ends one line
  }
  return lines;
}

NetlistLines::NetlistLines(std::string text)
    : text_(std::make_unique<std::string>(std::move(text))) {
  std::string_view view = *text_;
  if (StartsWith(view, kUtf8ByteOrderMark)) {
    view.remove_prefix(kUtf8ByteOrderMark.size());
    byteOrderMarkRemoved_ = true;
  }
  // The views point into the heap string, so the mark is skipped in the view, not erased from the
  // bytes.
  lines_ = SplitLines(view);
}

std::optional<std::size_t> FindLineWithNul(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find('\0') != std::string_view::npos) return i;
  }
  return std::nullopt;
}

namespace {

// Walks the lines with the control sections' depth: visit(line, text, inside) for every line but
// the ".control" and ".endc" markers, text without its leading controls; a comment is outside.
// Stops when visit returns false.
template <typename Visit>
void WalkSections(const std::vector<std::string_view>& lines, Visit visit) {
  int depth = 0;
  for (std::string_view line : lines) {
    const std::string_view text = WithoutLeadingControls(line);
    const bool comment = StartsWith(text, "*");
    if (!comment && StartsWithIgnoringAsciiCase(text, ".control")) {
      ++depth;
    } else if (!comment && StartsWithIgnoringAsciiCase(text, ".endc")) {
      --depth;
    } else if (!visit(line, text, !comment && depth > 0)) {
      return;
    }
  }
}

}  // namespace

std::optional<std::string> FindRefusedCommand(const std::vector<std::string_view>& lines) {
  static constexpr std::array<std::string_view, 2> kRefused = {"run", "tran"};
  std::optional<std::string> refused;
  WalkSections(lines, [&](std::string_view, std::string_view text, bool inside) {
    for (std::string_view command : kRefused) {
      if (inside && StartsWith(text, command)) refused = std::string(command);
    }
    return !refused;
  });
  return refused;
}

std::vector<std::string_view> WithoutControlSections(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> kept;
  WalkSections(lines, [&](std::string_view line, std::string_view, bool inside) {
    if (!inside) kept.push_back(line);
    return true;
  });
  return kept;
}

// Zero lines still give one null element, an empty but terminated array.
carray::carray(std::size_t lineCount) : elements_(lineCount + 1, nullptr) {}

// Once the delegated constructor is done, the destructor runs even if SetLine throws, so buffers
// already made are freed.
carray::carray(const std::vector<std::string_view>& lines) : carray(lines.size()) {
  for (std::size_t i = 0; i < lines.size(); ++i) SetLine(i, lines[i]);
}

carray::carray(carray&& other) noexcept : elements_(std::exchange(other.elements_, {})) {}

carray& carray::operator=(carray&& other) noexcept {
  if (this != &other) {
    Free();
    elements_ = std::exchange(other.elements_, {});
  }
  return *this;
}

void carray::SetLine(std::size_t index, std::string_view line) {
  // The last element stays null: it ends the array.
  if (index + 1 >= elements_.size()) throw std::out_of_range("carray::SetLine");
  // Allocated before the old buffer is freed, so a failure leaves the element as it was.
  char* buffer = static_cast<char*>(std::malloc(line.size() + 1));
  if (buffer == nullptr) throw std::bad_alloc();
  // An empty view may have a null data pointer, which memcpy must not be given.
  if (!line.empty()) std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = '\0';
  std::free(elements_[index]);
  elements_[index] = buffer;
}

void carray::Free() {
  for (char* buffer : elements_) std::free(buffer);
  // The swap releases the storage and leaves size 0, so a second Free finds nothing to free.
  std::vector<char*>().swap(elements_);
}

std::string SourcePathCommand(const QString& fileName) {
  // "/a/b.cir" gives "set sourcepath = ( . /a/ )".
  return "set sourcepath = ( . " + DirectoryPart(fileName).toLocal8Bit().toStdString() + " )";
}

std::string SourceCommand(const std::string& storedFileName) { return "source " + storedFileName; }

}  // namespace netlist
