// A file kept open through the system's own calls, for writers that hold one file for a whole run
// and need what the C++ streams hide: the system's reason for a failure, reads and writes at an
// offset, and a scratch file that nobody else opens and that vanishes with the process.
//
//   platform::SystemFile log;
//   if (std::string why = log.CreateForWriting(path); !why.empty()) ...
//   if (std::string why = log.Append(text.data(), text.size()); !why.empty()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Every call that can fail returns the system's reason ("No space left on device"), or an empty
// text when it did what it was asked. Not shared between threads without a lock of the caller's.
class SystemFile {
 public:
  SystemFile() = default;
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;
  ~SystemFile() { Close(); }

  // Makes the file at path (the file system's narrow encoding), or empties it, for writing.
  std::string CreateForWriting(const std::string& path);
  // A new file in directory, readable and writable, that no other program can open by name and
  // that is gone once it is closed or the process ends, however it ends.
  std::string CreateScratch(const std::string& directory);
  bool IsOpen() const;
  void Close();

  // The whole of data, after what was written before.
  std::string Append(const char* data, std::size_t size);
  // The whole of data at offset, and size bytes from offset into data.
  std::string WriteAt(const char* data, std::size_t size, std::int64_t offset);
  std::string ReadAt(char* data, std::size_t size, std::int64_t offset);
  // Back to no bytes at all.
  std::string Truncate();

  // What ReadAt says when the file ends before size bytes were read.
  static constexpr const char* kEndedEarly = "the file ends too early";

 private:
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int descriptor_ = -1;
#endif
};

}  // namespace platform
