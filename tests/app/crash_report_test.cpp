// The crash report: made from what each thread marked and from the panes' last lines, and
// written by the real program, offscreen, when the fixture library brings it down inside a call
// or on a thread of its own.
#include "platform/crash_report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace crash = platform::crash;

std::string Tid(long tid) { return "(tid " + std::to_string(tid) + ")"; }

// The report's lines of one pane, without their "  | ".
std::vector<std::string> PaneSection(const std::string& report, const std::string& title) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Last lines of the ")) {
      inside = line.find(title) != std::string::npos;
    } else if (inside && line.starts_with("  | ")) {
      lines.push_back(line.substr(4));
    }
  }
  return lines;
}

std::vector<std::string> StandardOutputLines() {
  return PaneSection(std::string(crash::ComposeReport(SIGSEGV)), "standard-output pane");
}

// ---- What each thread has in progress --------------------------------------------------------

TEST(CrashReportMarks, NameTheCallAndTheCallbackInsideItOnTheirThread) {
  std::atomic<int> stage{0};
  std::atomic<long> tid{0};
  std::thread library([&] {
    tid = gettid();
    crash::InCall call("Corvex_Command");
    {
      crash::InCall inner("Corvex_running");  // nested: the outer is back when it ends
    }
    crash::InCallback callback("PrintCallback");
    stage = 1;
    while (stage != 2) std::this_thread::yield();
  });
  while (stage != 1) std::this_thread::yield();
  const std::string report(crash::ComposeReport(SIGABRT));
  stage = 2;
  library.join();

  EXPECT_NE(report.find("a library thread " + Tid(tid) + ": in Corvex_Command > PrintCallback\n"),
            std::string::npos)
      << report;
  EXPECT_TRUE(report.starts_with("the program crashed: SIGABRT (aborted), on a library thread " +
                                 Tid(gettid())))
      << report;
  // The calling thread held no slot: it is named all the same, as the one the signal came on.
  EXPECT_NE(report.find("a library thread " + Tid(gettid()) +
                        ": no call in progress   <- the signal came on this thread"),
            std::string::npos)
      << report;
  // An ended thread gave its slot back.
  EXPECT_EQ(crash::ComposeReport(SIGABRT).find(Tid(tid)), std::string::npos);
}

TEST(CrashReportMarks, NameTheThreadsRoleAndWhatEnded) {
  std::atomic<int> stage{0};
  std::atomic<long> tid{0};
  std::thread worker([&] {
    tid = gettid();
    crash::SetThreadRole(crash::ThreadRole::Worker);
    { crash::InCallback ended("StatusCallback"); }
    crash::InCall call("Corvex_Circ");
    stage = 1;
    while (stage != 2) std::this_thread::yield();
  });
  while (stage != 1) std::this_thread::yield();
  const std::string report(crash::ComposeReport(SIGSEGV, nullptr, true));
  stage = 2;
  worker.join();
  EXPECT_NE(report.find("a loader worker " + Tid(tid) + ": in Corvex_Circ\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("SIGSEGV (segmentation fault) at address 0x0, on"), std::string::npos)
      << report;
}

// ---- The panes' last lines ---------------------------------------------------------------------

struct PaneCase {
  const char* name;
  std::string appended;           // one batch, as a pane gets it
  std::vector<std::string> last;  // the pane's last lines in the report, as they end
};

void PrintTo(const PaneCase& c, std::ostream* os) { *os << c.name; }

class CrashReportPaneLines : public ::testing::TestWithParam<PaneCase> {};

TEST_P(CrashReportPaneLines, AreKeptRenderedAndCut) {
  const PaneCase& c = GetParam();
  crash::KeepPaneLines(crash::Pane::StandardOutput, c.appended);
  const std::vector<std::string> lines = StandardOutputLines();
  ASSERT_LE(lines.size(), static_cast<std::size_t>(crash::kPaneLines));
  ASSERT_GE(lines.size(), c.last.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.last.size()), lines.end()),
            c.last);
  // The other pane keeps its own.
  EXPECT_TRUE(
      PaneSection(std::string(crash::ComposeReport(SIGSEGV)), "standard-error pane").empty());
}

std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i > from ? "\n" : "") + std::to_string(i);
  return text;
}
std::vector<std::string> NumberedLines(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back(std::to_string(i));
  return lines;
}

const std::string kLong(300, 'a');
// 199 bytes, then a character of two: it does not fit whole, and is left out.
const std::string kCutBeforeCharacter = std::string(199, 'b') + "\xC3\xA9" + "tail";

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashReportPaneLines,
    ::testing::Values(
        PaneCase{"OneLine", "DNote: corvex.dll detached", {"DNote: corvex.dll detached"}},
        PaneCase{"ABatchOfLines", "first\nsecond\n\nfourth", {"first", "second", "", "fourth"}},
        PaneCase{"AFloodKeepsItsLastLines", Numbered(1, 1000), NumberedLines(981, 1000)},
        PaneCase{"LongLineCut", kLong, {std::string(200, 'a') + "..."}},
        PaneCase{"CharacterKeptWhole", kCutBeforeCharacter, {std::string(199, 'b') + "..."}},
        PaneCase{"Utf8", "v(2) = 3 \xC2\xB5V", {"v(2) = 3 \xC2\xB5V"}},
        PaneCase{"ControlCharacters",
                 "a\x01"
                 "b\x1B[0m\x7F\tc",
                 {"a\\x01b\\x1B[0m\\x7F\tc"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// ---- The program's report ----------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Crash {
  const char* name;
  std::vector<std::string> lastSteps;  // after the panes got their lines
  bool namedFile;                      // --crash-report given; else the temporary directory's
  int signal;                          // the signal that ends the program
  std::string signalText;              // as the report names it
  std::string thread;                  // the thread it came on, as the report names it
  std::string inProgress;              // what that thread was doing
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

class ProgramCrashReport : public ::testing::TestWithParam<Crash> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cx_crash_report_test-" + std::to_string(getpid()) + "-" + GetParam().name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A copy of its own, so that no settings file beside the built one leads it elsewhere.
    std::filesystem::copy_file(CX_START_PROGRAM, dir_ / "cx_start");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the program on the script; its status as waitpid gives it.
  int Run(const std::string& script, bool namedFile) {
    std::ofstream(dir_ / "steps.txt") << script;
    std::vector<std::string> args = {"./cx_start", "--script", "steps.txt"};
    if (namedFile) args.insert(args.end(), {"--crash-report", "report.txt"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TMPDIR=" + dir_.string(), "QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    const std::string dir = dir_.string();
    const pid_t child = fork();
    if (child == 0) {
      const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (outFd < 0 || errFd < 0 || chdir(dir.c_str()) != 0) _exit(120);
      dup2(outFd, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      alarm(kSanitized ? 300 : 100);  // a program that hangs ends by SIGALRM, and fails
      execve(argv[0], argv.data(), envp.data());
      _exit(121);
    }
    int status = 0;
    waitpid(child, &status, 0);
    pid_ = child;
    return status;
  }

  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

TEST_P(ProgramCrashReport, NamesTheSignalTheThreadWhatWasInProgressAndThePanesLastLines) {
  const Crash& c = GetParam();
  // The panes get lines of both kinds first: an error for a command while nothing is attached,
  // and 30 lines of a run, of which the last 20 are the pane's last.
  std::string script = "! command early\nattach " CX_FIXTURE_LIBRARY
                       "\ncommand fixture_flood 30\nwait 60\n"
                       "expect-line stdout flood 000000029\n";
  for (const std::string& step : c.lastSteps) script += step + "\n";
  const int status = Run(script, c.namedFile);
  const std::string err = Read(dir_ / "stderr.txt");
  SCOPED_TRACE("standard output:\n" + Read(dir_ / "stdout.txt") + "\nstandard error:\n" + err);

  // The report hands a fault on to the action that was there before: in a sanitizer's build the
  // sanitizer's, which reports the fault again in its own words and ends the program its own way
  // (the address sanitizer by SIGABRT with the tests' abort_on_error=1, else with a status).
  const bool sanitizerEnds = kSanitized && c.signal == SIGSEGV;
  if (sanitizerEnds) {
    const std::size_t report = err.find("cx_start crashed: ");
    EXPECT_NE(err.find("Sanitizer:DEADLYSIGNAL", report == std::string::npos ? 0 : report),
              std::string::npos);
    EXPECT_TRUE(!WIFEXITED(status) || WEXITSTATUS(status) != 0);
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }

  const std::string file =
      (c.namedFile ? dir_ / "report.txt"
                   : dir_ / ("cx_start-crash-" + std::to_string(pid_) + ".txt"))
          .string();
  const std::size_t at = err.find("cx_start crashed: ");
  ASSERT_NE(at, std::string::npos);
  const std::string firstLine = err.substr(at, err.find('\n', at) - at);
  const std::string lead = "cx_start crashed: " + c.signalText;
  const std::string on = ", on " + c.thread + " (tid ";
  const std::string tail = "); this report is also in " + file;
  ASSERT_TRUE(firstLine.starts_with(lead) && firstLine.ends_with(tail)) << firstLine;
  // Between the signal and the thread, nothing but the rest of a fault's address.
  const std::size_t onAt = firstLine.find_first_not_of("0123456789abcdef", lead.size());
  ASSERT_EQ(firstLine.compare(onAt, on.size(), on), 0) << firstLine;
  const std::size_t tidAt = onAt + on.size();
  const std::string tid = firstLine.substr(tidAt, firstLine.size() - tidAt - tail.size());
  // The window's thread is the main one, whose id is the process's.
  if (c.thread == "the window's thread") {
    EXPECT_EQ(tid, std::to_string(pid_));
  }
  // The file holds the report as standard error got it.
  const std::string report = Read(file);
  ASSERT_TRUE(report.starts_with(firstLine + "\n")) << report;
  EXPECT_EQ(err.substr(at, report.size()), report);

  EXPECT_NE(report.find("\n  " + c.thread + " (tid " + tid + "): " + c.inProgress +
                        "   <- the signal came on this thread\n"),
            std::string::npos);
  EXPECT_NE(report.find("\n  the window's thread " + Tid(pid_) + ": "), std::string::npos);

  const std::vector<std::string> standardOutput = PaneSection(report, "standard-output pane");
  ASSERT_EQ(standardOutput.size(), 20u);
  EXPECT_EQ(standardOutput.front(),
            "flood 000000010 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(standardOutput.back(),
            "flood 000000029 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(PaneSection(report, "standard-error pane"),
            std::vector<std::string>{"DError: corvex not attached"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramCrashReport,
    ::testing::Values(
        // fixture_crash aborts inside Corvex_Command, on the window's thread that called it.
        Crash{"InsideACall",
              {"command fixture_crash"},
              true,
              SIGABRT,
              "SIGABRT (aborted)",
              "the window's thread",
              "in Corvex_Command"},
        // fixture_crash_overflow overflows the window's thread's stack inside Corvex_Command: the
        // report is made on a stack of its own.
        Crash{"StackOverflowInsideACall",
              {"command fixture_crash_overflow"},
              true,
              SIGSEGV,
              "SIGSEGV (segmentation fault) at address 0x",
              "the window's thread",
              "in Corvex_Command"},
        // fixture_crash_thread faults on the fixture's own thread, which never called back, while
        // the window's thread waits for the run to end.
        Crash{"OnTheLibrarysThread",
              {"command fixture_crash_thread", "wait 60"},
              false,
              SIGSEGV,
              "SIGSEGV (segmentation fault) at address 0x0",
              "a library thread",
              "no call in progress"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
