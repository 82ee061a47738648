// The settings file's reader and writer: whatever a file holds, what is read, written and read
// again is unchanged; and a value holding a line break is refused, so it never adds a line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "window/settings_file.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

size_t LineCount(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

bool HoldsLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// The file every input is written to and read from, removed when the program ends.
struct ScratchFile {
  ScratchFile() {
    const int fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
    ::close(fd);
  }
  ~ScratchFile() { std::remove(path.c_str()); }
  std::string path = fuzz::ScratchRoot() + "/cx_start64-fuzz-XXXXXX";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const ScratchFile scratch;
  const std::string& path = scratch.path;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

  IniSettings first(path);
  const std::string firstText = first.Serialize();
  first.UpdateFile();
  const IniSettings second(path);
  if (second.Serialize() != firstText)
    Fail("read, written and read again differs", firstText, second.Serialize());

  // The two entries the bench writes, with the whole input as their value.
  const size_t linesBefore = LineCount(firstText);
  first.WriteString("corvex.dll", "Path", text);
  first.WriteString("Input", "File", text);
  const std::string written = first.Serialize();
  if (HoldsLineBreak(text)) {
    if (written != firstText)
      Fail("a value with a line break changed the file", firstText, written);
    return 0;
  }
  // At most two new entries, each with a new section and the blank line before it.
  if (LineCount(written) > linesBefore + 6) Fail("a write added lines", firstText, written);
  first.UpdateFile();
  const IniSettings third(path);
  if (third.Serialize() != written)
    Fail("a written value did not read back", written, third.Serialize());
  if (third.ReadString("corvex.dll", "Path") != text || third.ReadString("Input", "File") != text)
    Fail("a value came back changed", text, third.ReadString("Input", "File"));
  return 0;
}
