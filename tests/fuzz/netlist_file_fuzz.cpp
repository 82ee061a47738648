// The netlist file splitter with the byte-order mark, the NUL check, the control-section check
// and the line array: every byte of a file reaches some line, is a line break, or is reported.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "window/netlist_text.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const netlist::NetlistLines file(text);
  const auto& lines = file.Lines();

  const bool markAtStart =
      text.compare(0, netlist::kUtf8ByteOrderMark.size(), netlist::kUtf8ByteOrderMark) == 0;
  if (file.ByteOrderMarkRemoved() != markAtStart) Fail("byte-order mark not reported");
  const std::string_view body =
      std::string_view(text).substr(markAtStart ? netlist::kUtf8ByteOrderMark.size() : 0);

  // The lines and one break after each (but perhaps the last) make up the body, in order.
  size_t at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (body.substr(at, lines[i].size()) != lines[i]) Fail("a line is not the file's bytes");
    at += lines[i].size();
    if (lines[i].find_first_of("\r\n") != std::string_view::npos) Fail("a line holds a break");
    if (at == body.size()) {
      if (i + 1 != lines.size()) Fail("lines beyond the end");
      break;
    }
    if (body.compare(at, 2, "\r\n") == 0) {
      at += 2;
    } else if (body[at] == '\n' || body[at] == '\r') {
      at += 1;
    } else {
      Fail("a line ends without a break");
    }
  }
  if (at != body.size()) Fail("bytes after the last line are lost");

  // A NUL is reported in the first line that holds one.
  std::optional<size_t> firstWithNul;
  for (size_t i = 0; i < lines.size() && !firstWithNul; ++i) {
    if (lines[i].find('\0') != std::string_view::npos) firstWithNul = i;
  }
  if (netlist::FindLineWithNul(lines) != firstWithNul) Fail("a NUL is not reported");

  if (const auto refused = netlist::FindRefusedCommand(lines)) {
    if (refused->rfind("run", 0) != 0 && refused->rfind("tran", 0) != 0)
      Fail("refused a command that is neither run nor tran");
  }

  // The line array: each line in a buffer of its own with a NUL after it, then a null.
  netlist::carray array(lines);
  if (array.Size() != lines.size() + 1 || array.Data()[lines.size()] != nullptr)
    Fail("the line array is not null-terminated");
  for (size_t i = 0; i < lines.size(); ++i) {
    const char* element = array.Data()[i];
    if (std::memcmp(element, lines[i].data(), lines[i].size()) != 0 ||
        element[lines[i].size()] != '\0')
      Fail("an element of the line array is not its line");
  }
  return 0;
}
