// The platform layer's system side, as the bench uses it: the same cases on Linux and on
// Windows (there under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_paths.h"
#include "platform/child_process.h"
#include "platform/file_reading.h"
#include "platform/program_path.h"
#include "platform/shared_library.h"
#include "platform/system_file.h"
#include "platform/worker_thread.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("cx-platform-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }
  std::string PathOf(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
};

// A text file's content, its line ends as LF alone (a child's standard output on Windows ends
// its lines with CR LF).
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  std::erase(text, '\r');
  return text;
}

TEST(FileReading, ReadsEveryByteAndRefusesWhatIsNoRegularFile) {
  TempDir dir;
  std::string bytes = "line 1\r\nline 2\n";
  bytes += std::string(1, '\0') + std::string(200000, 'x');
  const platform::FileContents read = platform::ReadWholeFile(dir.Write("f.cir", bytes));
  EXPECT_EQ(read.failure, "");
  EXPECT_EQ(read.bytes, bytes);

  const platform::FileContents empty = platform::ReadWholeFile(dir.Write("empty.cir", ""));
  EXPECT_EQ(empty.failure, "");
  EXPECT_EQ(empty.bytes, "");

  const platform::FileContents missing = platform::ReadWholeFile(dir.PathOf("missing.cir"));
  EXPECT_NE(missing.failure, "");
  EXPECT_EQ(missing.bytes, "");
  EXPECT_EQ(platform::ReadWholeFile(dir.Path()).failure, "Is a directory");
#if defined(_WIN32)
  EXPECT_EQ(platform::ReadWholeFile("NUL").failure, "not a regular file");
#else
  EXPECT_EQ(platform::ReadWholeFile("/dev/null").failure, "not a regular file");
#endif
}

TEST(ProgramPath, NamesThisExecutableWithTheSystemsSeparators) {
  const std::string path = platform::ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::exists(path)) << path;
#if defined(_WIN32)
  EXPECT_TRUE(path.ends_with("\\platform_tests.exe")) << path;
#else
  EXPECT_TRUE(path.ends_with("/platform_tests")) << path;
#endif
}

TEST(SharedLibrary, LoadsBindsFindsAndReleasesAndSaysWhyALoadFailed) {
  EXPECT_EQ(platform::FindLoadedLibrary(CX_FIXTURE_PATH), nullptr);
  platform::LibraryHandle library = platform::LoadSharedLibrary(CX_FIXTURE_PATH);
  ASSERT_NE(library, nullptr) << platform::LastLoadError();
  EXPECT_NE(platform::BindSymbol(library, "Corvex_Command"), nullptr);
  EXPECT_EQ(platform::BindSymbol(library, "Corvex_NoSuchExport"), nullptr);
  EXPECT_EQ(platform::FindLoadedLibrary(CX_FIXTURE_PATH), library);
  platform::ReleaseSharedLibrary(library);
  EXPECT_EQ(platform::FindLoadedLibrary(CX_FIXTURE_PATH), nullptr);

  struct Case {
    const char* path;
  };
  for (const Case& c : {Case{CX_FIXTURE_NOT_A_LIBRARY_PATH}, Case{CX_FIXTURE_OTHER_ARCH_PATH},
                        Case{"no-such-directory/no-such-library"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::LoadSharedLibrary(c.path), nullptr);
    // The loader's own words, with the name it was given.
    const std::string why = platform::LastLoadError();
    EXPECT_NE(why.find(c.path), std::string::npos) << why;
    EXPECT_GT(why.size(), std::string(c.path).size() + 2) << why;
  }
  EXPECT_EQ(std::string(platform::kLibraryPrefix) + "x" + platform::kLibrarySuffix,
#if defined(_WIN32)
            "x.dll"
#else
            "libx.so"
#endif
  );
}

// The usable size of the calling thread's stack.
std::size_t OwnStackBytes() {
#if defined(_WIN32)
  // The whole reservation the stack lives in: its regions from its base on.
  MEMORY_BASIC_INFORMATION region{};
  VirtualQuery(&region, &region, sizeof region);
  void* const base = region.AllocationBase;
  std::size_t size = 0;
  for (const char* at = static_cast<const char*>(base);
       VirtualQuery(at, &region, sizeof region) != 0 && region.AllocationBase == base;
       at += region.RegionSize) {
    size += region.RegionSize;
  }
  return size;
#else
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
#endif
}

TEST(WorkerThread, RunsOnAThreadOfItsOwnWithTheStackAskedFor) {
  struct Seen {
    std::atomic<bool> done{false};
    std::thread::id id;
    std::size_t stackBytes = 0;
  } seen;
  ASSERT_TRUE(platform::StartDetachedThread(
      [](void* raw) {
        auto* s = static_cast<Seen*>(raw);
        s->id = std::this_thread::get_id();
        s->stackBytes = OwnStackBytes();
        s->done.store(true);
        return 0;
      },
      &seen));
  while (!seen.done.load()) platform::YieldTimeSlice();
  EXPECT_NE(seen.id, std::this_thread::get_id());
  EXPECT_GE(seen.stackBytes, platform::kWorkerStackBytes);
  EXPECT_LT(seen.stackBytes, 2 * platform::kWorkerStackBytes);
}

TEST(ChildProcess, ReportsExitCodeOutputEnvironmentCrashAndTheLimit) {
  TempDir dir;
  const std::string output = dir.PathOf("out.txt");

  platform::ChildOutcome exited = platform::RunChild({CX_PLATFORM_CHILD, "exit", "7"}, output, 60);
  EXPECT_TRUE(exited.started) << exited.error;
  EXPECT_FALSE(exited.timedOut);
  EXPECT_EQ(exited.exitCode, 7);
  EXPECT_EQ(exited.signal, 0);

  // An argument with blanks and quotes arrives as one, unchanged; both streams go to the file.
  const platform::ChildOutcome printed =
      platform::RunChild({CX_PLATFORM_CHILD, "print", "CX_PLATFORM_VALUE"}, output, 60,
                         {{"CX_PLATFORM_VALUE", "a \"quoted\" value\\"}});
  EXPECT_EQ(printed.exitCode, 0) << printed.error;
  const std::string text = ReadText(output);
  EXPECT_NE(text.find("CX_PLATFORM_VALUE=a \"quoted\" value\\\n"), std::string::npos) << text;
  EXPECT_NE(text.find("err\n"), std::string::npos) << text;

  // In a sanitizer's build the child's fault is left to the system, which ends it by the signal.
  const platform::ChildOutcome crashed =
      platform::RunChild({CX_PLATFORM_CHILD, "crash"}, output, 60,
                         {{"ASAN_OPTIONS", "handle_segv=0"}, {"TSAN_OPTIONS", "handle_segv=0"}});
  EXPECT_TRUE(crashed.started);
  EXPECT_NE(crashed.signal, 0);
#if defined(_WIN32)
  EXPECT_EQ(platform::SignalName(crashed.signal), "EXCEPTION_ACCESS_VIOLATION");
#else
  EXPECT_EQ(platform::SignalName(crashed.signal), "SIGSEGV");
#endif

  const platform::ChildOutcome slow =
      platform::RunChild({CX_PLATFORM_CHILD, "sleep", "30"}, output, 0.5);
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timedOut);

  const platform::ChildOutcome absent =
      platform::RunChild({dir.PathOf("no-such-program"), "exit", "0"}, output, 60);
  EXPECT_FALSE(absent.started);
  EXPECT_NE(absent.error, "");
}

// A file held open: appends land in order, reads and writes at offsets meet, a read past the end
// says so, and a scratch file leaves nothing behind once closed.
TEST(SystemFile, WritesReadsAndLeavesNoScratchBehind) {
  TempDir dir;
  {
    platform::SystemFile log;
    ASSERT_EQ(log.CreateForWriting(dir.PathOf("log.txt")), "");
    EXPECT_EQ(log.Append("one\n", 4), "");
    EXPECT_EQ(log.Append("two\n", 4), "");
  }
  EXPECT_EQ(ReadText(dir.PathOf("log.txt")), "one\ntwo\n");

  platform::SystemFile scratch;
  ASSERT_EQ(scratch.CreateScratch(dir.Path()), "");
  EXPECT_TRUE(scratch.IsOpen());
  EXPECT_EQ(scratch.WriteAt("tail", 4, 1 << 20), "");
  EXPECT_EQ(scratch.WriteAt("head", 4, 0), "");
  char read[5] = {};
  EXPECT_EQ(scratch.ReadAt(read, 4, 1 << 20), "");
  EXPECT_STREQ(read, "tail");
  EXPECT_EQ(scratch.ReadAt(read, 4, 0), "");
  EXPECT_STREQ(read, "head");
  EXPECT_EQ(std::string(scratch.ReadAt(read, 4, (1 << 20) + 2)), platform::SystemFile::kEndedEarly);
  EXPECT_EQ(scratch.Truncate(), "");
  EXPECT_EQ(std::string(scratch.ReadAt(read, 1, 0)), platform::SystemFile::kEndedEarly);
  scratch.Close();
  EXPECT_FALSE(scratch.IsOpen());
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"log.txt"});

  // Where there is no directory, both say why.
  platform::SystemFile nowhere;
  EXPECT_NE(nowhere.CreateForWriting(dir.PathOf("missing/log.txt")), "");
  EXPECT_NE(nowhere.CreateScratch(dir.PathOf("missing")), "");
  EXPECT_FALSE(nowhere.IsOpen());
}

// A name reaches the child as it was given, also one whose characters no narrow code page holds
// all of (on Windows the child gets it wide).
TEST(ChildProcess, HandsNamesOverUnchanged) {
  TempDir dir;
  const std::string output = dir.PathOf("out.txt");
  for (const char8_t* name :
       {u8"plain.txt", u8"a blank.txt", u8"\u00e9t\u00e9.txt", u8"\u0416\u4e2d\u00e9.txt"}) {
    const fs::path path = fs::path(dir.Path()) / fs::path(name);
    const platform::ChildOutcome touched =
        platform::RunChild({CX_PLATFORM_CHILD, "touch", path.native()}, output, 60);
    const char* shown = reinterpret_cast<const char*>(name);
    EXPECT_EQ(touched.exitCode, 0) << shown << ": " << touched.error;
    EXPECT_TRUE(fs::exists(path)) << shown;
  }
}

}  // namespace
