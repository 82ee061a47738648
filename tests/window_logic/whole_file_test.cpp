#include "window/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <functional>
#include <optional>

#include "test_files.h"

namespace {

using netlist_test::FileSizeLimit;
using netlist_test::ScratchDir;
using netlist_test::WithoutRootPrivilege;

const QByteArray kNew(4096, 'n');

std::optional<QByteArray> Contents(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

// A write that fails: what was there stays as it was, nothing else is left behind, and the
// reason is the system's.
struct FailedWrite {
  const char* name;
  // Makes what stands under the name and gives the name to write.
  std::function<std::string(const ScratchDir&)> prepare;
  rlim_t sizeLimit;  // 0: none
  bool unprivileged;
  const char* reason;
};

void PrintTo(const FailedWrite& c, std::ostream* os) { *os << c.name; }

class FailedWriteTest : public ::testing::TestWithParam<FailedWrite> {};

TEST_P(FailedWriteTest, LeavesWhatWasThereAndSaysWhy) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  const FailedWrite& c = GetParam();
  ScratchDir dir;
  const std::string path = c.prepare(dir);
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  // A pipe is not opened here either: it would wait for a writer.
  const bool regular = existed && S_ISREG(before.st_mode);
  const std::optional<QByteArray> old = regular ? Contents(path) : std::nullopt;
  const QStringList entries = QDir(QString::fromStdString(dir.Path())).entryList(QDir::AllEntries);

  QString reason;
  bool written;
  {
    std::optional<FileSizeLimit> fullDisk;
    if (c.sizeLimit > 0) fullDisk.emplace(c.sizeLimit);
    std::optional<WithoutRootPrivilege> user;
    if (c.unprivileged) user.emplace();
    written = WriteFileWhole(QString::fromStdString(path), kNew, reason);
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(reason.contains(QString::fromUtf8(c.reason))) << reason.toStdString();
  EXPECT_EQ(QDir(QString::fromStdString(dir.Path())).entryList(QDir::AllEntries), entries);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after) == 0, existed);
  if (existed) {
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (regular) {
      EXPECT_EQ(Contents(path), old);
    }
  }
}

std::string OldFile(const ScratchDir& dir) { return dir.Write("wave.csv", "old contents\n"); }

INSTANTIATE_TEST_SUITE_P(
    WholeFile, FailedWriteTest,
    ::testing::Values(FailedWrite{"FullDiskUnderAnOldFile", OldFile, 16, false, "File too large"},
                      FailedWrite{"FullDiskForANewFile",
                                  [](const ScratchDir& dir) { return dir.PathOf("new.csv"); }, 16,
                                  false, "File too large"},
                      FailedWrite{"FolderThatIsAFile",
                                  [](const ScratchDir& dir) {
                                    return dir.Write("plain", "a file") + "/wave.csv";
                                  },
                                  0, false, "Not a directory"},
                      FailedWrite{"ReadOnlyFolder",
                                  [](const ScratchDir& dir) {
                                    std::string path = OldFile(dir);
                                    ::chmod(path.c_str(), 0666);
                                    ::chmod(dir.Path().c_str(), 0555);
                                    return path;
                                  },
                                  0, true, "Permission denied"},
                      FailedWrite{"ReadOnlyFile",
                                  [](const ScratchDir& dir) {
                                    std::string path = OldFile(dir);
                                    ::chmod(path.c_str(), 0444);
                                    ::chmod(dir.Path().c_str(), 0777);
                                    return path;
                                  },
                                  0, true, "Permission denied"},
                      FailedWrite{"Directory",
                                  [](const ScratchDir& dir) {
                                    QDir(QString::fromStdString(dir.Path())).mkdir("wave.csv");
                                    return dir.PathOf("wave.csv");
                                  },
                                  0, false, "it is a directory"},
                      // Opened to write, a pipe without a reader would hold the caller for good.
                      FailedWrite{"Pipe",
                                  [](const ScratchDir& dir) {
                                    ::mkfifo(dir.PathOf("wave.csv").c_str(), 0644);
                                    return dir.PathOf("wave.csv");
                                  },
                                  0, false, "not a regular file"},
                      FailedWrite{"LinkToAPipe",
                                  [](const ScratchDir& dir) {
                                    ::mkfifo(dir.PathOf("pipe").c_str(), 0644);
                                    QFile::link(QString::fromStdString(dir.PathOf("pipe")),
                                                QString::fromStdString(dir.PathOf("wave.csv")));
                                    return dir.PathOf("wave.csv");
                                  },
                                  0, false, "not a regular file"}),
    [](const ::testing::TestParamInfo<FailedWrite>& param) { return param.param.name; });

TEST(WholeFile, WritesANewFileAndReplacesAnOldOneKeepingItsPermissions) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  ScratchDir dir;
  QString reason;
  ASSERT_TRUE(WriteFileWhole(QString::fromStdString(dir.PathOf("new.csv")), kNew, reason))
      << reason.toStdString();
  EXPECT_EQ(Contents(dir.PathOf("new.csv")), kNew);

  const std::string old = OldFile(dir);
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileWhole(QString::fromStdString(old), "short", reason)) << reason.toStdString();
  EXPECT_EQ(Contents(old), QByteArray("short"));
  struct stat written {};
  ASSERT_EQ(::stat(old.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0640u);
  EXPECT_EQ(QDir(QString::fromStdString(dir.Path())).entryList(QDir::Files),
            (QStringList{"new.csv", "wave.csv"}));

  // Nothing to write makes an empty file.
  ASSERT_TRUE(WriteFileWhole(QString::fromStdString(old), QByteArrayView(), reason));
  EXPECT_EQ(Contents(old), QByteArray());
}

}  // namespace
