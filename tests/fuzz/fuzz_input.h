// What the fuzz targets share: cutting an input into lines, and where to keep scratch files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// The input's lines, split at each line feed; a line keeps every other byte (a carriage return,
// a NUL) as it is.
inline std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(static_cast<char>(data[i]));
    }
  }
  return lines;
}

// A directory for scratch files: memory-backed where there is one, since a target may write a
// file for every input.
inline std::string ScratchRoot() {
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

}  // namespace fuzz
