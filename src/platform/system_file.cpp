#include "platform/system_file.h"

#include <cerrno>

#include "platform/error_text.h"

#if defined(_WIN32)
#include <algorithm>
#include <random>

#include "platform/windows_text.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

#if defined(_WIN32)

namespace {

HANDLE Handle(void* handle) { return static_cast<HANDLE>(handle); }

OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

// Transfers are split so that each count fits a DWORD.
constexpr std::size_t kMostAtOnce = 1u << 30;

}  // namespace

std::string SystemFile::CreateForWriting(const std::string& path) {
  Close();
  // Readers may look at the log while it is written.
  HANDLE file = CreateFileW(windows::SystemPath(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return windows::ErrorMessage(GetLastError());
  handle_ = file;
  return {};
}

std::string SystemFile::CreateScratch(const std::string& directory) {
  Close();
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::wstring folder = windows::SystemPath(directory);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = folder + L"cx_start-output-" + std::to_wstring(random());
    // No sharing and deleted on close: nobody else opens it, and the system removes it when the
    // last handle goes, also when the process is killed.
    HANDLE file = CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_DELETE_ON_CLOSE,
        nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = file;
      return {};
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return windows::ErrorMessage(GetLastError());
  }
  return windows::ErrorMessage(ERROR_FILE_EXISTS);
}

bool SystemFile::IsOpen() const { return handle_ != nullptr; }

void SystemFile::Close() {
  if (handle_ != nullptr) CloseHandle(Handle(handle_));
  handle_ = nullptr;
}

std::string SystemFile::Append(const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    DWORD wrote = 0;
    const auto count = static_cast<DWORD>((std::min)(size - done, kMostAtOnce));
    if (!WriteFile(Handle(handle_), data + done, count, &wrote, nullptr)) {
      return windows::ErrorMessage(GetLastError());
    }
    if (wrote == 0) return windows::ErrorMessage(ERROR_DISK_FULL);
    done += wrote;
  }
  return {};
}

std::string SystemFile::WriteAt(const char* data, std::size_t size, std::int64_t offset) {
  for (std::size_t done = 0; done < size;) {
    DWORD wrote = 0;
    OVERLAPPED at = At(offset + static_cast<std::int64_t>(done));
    const auto count = static_cast<DWORD>((std::min)(size - done, kMostAtOnce));
    if (!WriteFile(Handle(handle_), data + done, count, &wrote, &at)) {
      return windows::ErrorMessage(GetLastError());
    }
    if (wrote == 0) return windows::ErrorMessage(ERROR_DISK_FULL);
    done += wrote;
  }
  return {};
}

std::string SystemFile::ReadAt(char* data, std::size_t size, std::int64_t offset) {
  for (std::size_t done = 0; done < size;) {
    DWORD got = 0;
    OVERLAPPED at = At(offset + static_cast<std::int64_t>(done));
    const auto count = static_cast<DWORD>((std::min)(size - done, kMostAtOnce));
    if (!ReadFile(Handle(handle_), data + done, count, &got, &at)) {
      const DWORD error = GetLastError();
      return error == ERROR_HANDLE_EOF ? kEndedEarly : windows::ErrorMessage(error);
    }
    if (got == 0) return kEndedEarly;
    done += got;
  }
  return {};
}

std::string SystemFile::Truncate() {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(Handle(handle_), start, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(Handle(handle_))) {
    return windows::ErrorMessage(GetLastError());
  }
  return {};
}

#else

std::string SystemFile::CreateForWriting(const std::string& path) {
  Close();
  descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return descriptor_ < 0 ? ErrorText(errno) : std::string();
}

std::string SystemFile::CreateScratch(const std::string& directory) {
  Close();
  std::string pattern = directory;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += "cx_start-output-XXXXXX";
  descriptor_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor_ < 0) return ErrorText(errno);
  ::unlink(pattern.c_str());  // the file lives as long as the process holds it open
  return {};
}

bool SystemFile::IsOpen() const { return descriptor_ >= 0; }

void SystemFile::Close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

std::string SystemFile::Append(const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(descriptor_, data + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return ErrorText(wrote < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

std::string SystemFile::WriteAt(const char* data, std::size_t size, std::int64_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::pwrite(descriptor_, data + done, size - done,
                                   static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return ErrorText(wrote < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

std::string SystemFile::ReadAt(char* data, std::size_t size, std::int64_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(descriptor_, data + done, size - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrorText(errno);
    if (got == 0) return kEndedEarly;
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::string SystemFile::Truncate() {
  return ::ftruncate(descriptor_, 0) == 0 ? std::string() : ErrorText(errno);
}

#endif

}  // namespace platform
