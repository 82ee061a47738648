// Helpers for tests that need files on disk, including files the test itself cannot read.
#pragma once

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace netlist_test {

// A scratch directory for one test.
class ScratchDir {
 public:
  std::string PathOf(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }
  std::string Path() const { return dir_.path().toStdString(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string path = PathOf(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  QTemporaryDir dir_;
};

#if defined(_WIN32)

// Windows has no file-size limit of a process, no other user to become for a while and no
// named pipes in the file system, and its permissions are no POSIX modes: a case that makes
// one of those skips there, and these stand-ins only let it compile.
#define CX_SKIP_WITHOUT_POSIX_FILES() \
  GTEST_SKIP() << "needs POSIX file modes, named pipes, another user or a file-size limit"

class WithoutRootPrivilege {
 public:
  WithoutRootPrivilege() {}
  ~WithoutRootPrivilege() {}
};

class FileSizeLimit {
 public:
  explicit FileSizeLimit(long long) {}
};

#else

#define CX_SKIP_WITHOUT_POSIX_FILES() static_cast<void>(0)

// Runs as an unprivileged user for its lifetime when the test runs as root, who could read or
// write any file whatever its permissions. The real user changes too, as access() looks at it;
// root stays the saved one, to come back to.
class WithoutRootPrivilege {
 public:
  WithoutRootPrivilege() : wasRoot_(::geteuid() == 0) {
    if (wasRoot_ && ::setresuid(65534, 65534, 0) != 0) wasRoot_ = false;
  }
  ~WithoutRootPrivilege() {
    if (wasRoot_ && ::setresuid(0, 0, 0) != 0) std::abort();
  }
  WithoutRootPrivilege(const WithoutRootPrivilege&) = delete;
  WithoutRootPrivilege& operator=(const WithoutRootPrivilege&) = delete;

 private:
  bool wasRoot_;
};

// Files written by this process may grow to a few bytes only while it lives, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int);
};

#endif

}  // namespace netlist_test

#if defined(_WIN32)
using rlim_t = unsigned long long;
inline int mkfifo(const char*, int) { return -1; }
inline int lstat(const char* path, struct stat* status) { return stat(path, status); }
#endif
