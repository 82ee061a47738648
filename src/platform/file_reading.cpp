#include "platform/file_reading.h"

#include "platform/error_text.h"

#include <array>
#include <cerrno>
#include <new>
#include <system_error>

#if defined(_WIN32)
#include "platform/windows_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

constexpr std::size_t kChunkBytes = 1 << 16;

}  // namespace

#if defined(_WIN32)

namespace {

struct FileHandle {
  HANDLE handle;
  ~FileHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

}  // namespace

FileContents ReadWholeFile(const std::string& path) {
  FileContents contents;
  // Backup semantics: a directory opens too, so that it is named as one below. Others may go on
  // writing, renaming or deleting the file while it is read.
  FileHandle file{CreateFileW(windows::SystemPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) {
    contents.failure = windows::ErrorMessage(GetLastError());
    return contents;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file.handle) != FILE_TYPE_DISK) {
    contents.failure = "not a regular file";
    return contents;
  }
  if (!GetFileInformationByHandle(file.handle, &information)) {
    contents.failure = windows::ErrorMessage(GetLastError());
    return contents;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    contents.failure = ErrorText(EISDIR);
    return contents;
  }
  try {
    const unsigned long long size =
        (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
        information.nFileSizeLow;
    contents.bytes.reserve(static_cast<std::size_t>(size));
    std::array<char, kChunkBytes> chunk;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file.handle, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
        contents.failure = windows::ErrorMessage(GetLastError());
        contents.bytes.clear();
        return contents;
      }
      if (got == 0) break;
      contents.bytes.append(chunk.data(), got);
    }
  } catch (const std::bad_alloc&) {
    contents.bytes = std::string();
    contents.failure = "not enough memory to hold it";
  }
  return contents;
}

#else

namespace {

// Closes a file descriptor when it goes out of scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileContents ReadWholeFile(const std::string& path) {
  FileContents contents;
  // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused below anyway.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    contents.failure = ErrorText(errno);
    return contents;
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) {
    contents.failure = ErrorText(errno);
    return contents;
  }
  if (S_ISDIR(status.st_mode)) {
    contents.failure = ErrorText(EISDIR);
    return contents;
  }
  if (!S_ISREG(status.st_mode)) {
    contents.failure = "not a regular file";
    return contents;
  }
  try {
    contents.bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::array<char, kChunkBytes> chunk;
    for (;;) {
      const ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        contents.failure = ErrorText(errno);
        contents.bytes.clear();
        return contents;
      }
      contents.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    contents.bytes = std::string();
    contents.failure = "not enough memory to hold it";
  }
  return contents;
}

#endif

}  // namespace platform
