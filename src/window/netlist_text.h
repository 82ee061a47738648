// Netlist text: reading a netlist file into lines, the check of its .control sections, the line
// array handed to Corvex_Circ and the two commands that name netlist files.
//
// No widgets here: Load file and the loader threads share it. Lines are bytes: nothing is
// decoded or converted on the way from the file to the library.
#pragma once

#include <QString>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_reading.h"

namespace netlist {

// The whole content of a file, or why it could not be read; the regular file alone is read
// (platform/file_reading.h).
using platform::FileContents;
using platform::ReadWholeFile;

// Splits text into lines. A CR LF pair, a lone LF and a lone CR each end a line; the lines carry
// no break characters. A break at the very end adds no empty last line; an empty text gives no
// lines. The views point into text.
std::vector<std::string_view> SplitLines(std::string_view text);

// The lines of a netlist file, owning the bytes they view.
class NetlistLines {
 public:
  // Splits text into lines after removing a UTF-8 byte-order mark at its start: the simulator
  // would otherwise find those three bytes at the start of its title line.
  explicit NetlistLines(std::string text);

  const std::vector<std::string_view>& Lines() const { return lines_; }
  bool ByteOrderMarkRemoved() const { return byteOrderMarkRemoved_; }

 private:
  std::unique_ptr<std::string> text_;  // on the heap, so that moving keeps the views valid
  std::vector<std::string_view> lines_;
  bool byteOrderMarkRemoved_ = false;
};

inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The index of the first line that holds a NUL byte, or nothing. Such a line cannot travel as a
// NUL-terminated string without being cut.
std::optional<std::size_t> FindLineWithNul(const std::vector<std::string_view>& lines);

// The control-section check: looks at each line with its leading characters of code 0 to 32
// removed. A line beginning with "*" is a comment; ".control" (8 characters, ASCII case ignored)
// raises the depth, ".endc" (5 characters, case ignored) lowers it, without a floor at 0. While
// the depth is above 0, a line beginning with "run" or "tran" in exactly that letter case is
// refused. Returns the refused command of the first refused line, or nothing.
std::optional<std::string> FindRefusedCommand(const std::vector<std::string_view>& lines);

// The lines outside every control section, as the check above tells sections: what a netlist
// that runs itself holds for a host that runs it.
std::vector<std::string_view> WithoutControlSections(const std::vector<std::string_view>& lines);

// The line array handed to Corvex_Circ: for N lines, N + 1 elements; element i points to a
// malloc'd buffer of its own holding line i and a NUL, element N is null. Owns the buffers.
class carray {
 public:
  // N + 1 elements, all null.
  explicit carray(std::size_t lineCount);
  // One buffer for each line, in order.
  explicit carray(const std::vector<std::string_view>& lines);
  ~carray() { Free(); }
  carray(carray&& other) noexcept;
  carray& operator=(carray&& other) noexcept;
  carray(const carray&) = delete;
  carray& operator=(const carray&) = delete;

  // Copies line into a buffer of its length plus one and stores it in element index.
  void SetLine(std::size_t index, std::string_view line);
  // The address of element 0, as Corvex_Circ takes it; null once freed.
  char** Data() { return elements_.empty() ? nullptr : elements_.data(); }
  std::size_t Size() const { return elements_.size(); }
  // Frees every line buffer, then the array. Harmless when already freed.
  void Free();

 private:
  std::vector<char*> elements_;
};

// "set sourcepath = ( . " + the directory part of fileName, verbatim and with its final
// delimiter, + " )", in the system's narrow encoding.
std::string SourcePathCommand(const QString& fileName);

// "source " + the stored file name, unchanged.
std::string SourceCommand(const std::string& storedFileName);

}  // namespace netlist
