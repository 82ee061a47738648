// Reading a file whole, refusing anything that is not a regular file.
#pragma once

#include <string>

namespace platform {

struct FileContents {
  std::string bytes;
  std::string
      failure;  // empty when the file was read, else the system's reason ("Permission denied")
};

// Reads the regular file at path (a name in the file system's own encoding) whole. Anything but
// a regular file (a directory, a pipe, a device) is refused without being read, and opening it
// never waits: a pipe or a device can never block the caller.
FileContents ReadWholeFile(const std::string& path);

}  // namespace platform
