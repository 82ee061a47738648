// Helpers for tests that need files on disk, including files the test itself cannot read.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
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
    const std::string path = PathOf(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  QTemporaryDir dir_;
};

// Runs as an unprivileged user for its lifetime when the test runs as root, who could read any
// file whatever its permissions.
class WithoutRootPrivilege {
 public:
  WithoutRootPrivilege() : wasRoot_(::geteuid() == 0) {
    if (wasRoot_ && ::seteuid(65534) != 0) wasRoot_ = false;
  }
  ~WithoutRootPrivilege() {
    if (wasRoot_ && ::seteuid(0) != 0) std::abort();
  }
  WithoutRootPrivilege(const WithoutRootPrivilege&) = delete;
  WithoutRootPrivilege& operator=(const WithoutRootPrivilege&) = delete;

 private:
  bool wasRoot_;
};

}  // namespace netlist_test
