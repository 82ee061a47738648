// The bench's own options are taken out of the command line; the rest is left for the toolkit.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table. The options and left columns are compared for accepted lines only, so the
// refused rows leave both empty and state just the error text.
struct LineCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program's name
  bool accepted;
  BenchOptions options;
  std::vector<std::string> left;  // what is left after the program's name
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
// bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, TakesTheBenchsOptions) {
  const LineCase& c = GetParam();
  std::vector<std::string> storage = {"cx_start"};
  storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());

  BenchOptions options;
  std::string error;
  ASSERT_EQ(TakeBenchOptions(argc, argv.data(), &options, &error), c.accepted) << error;
  EXPECT_EQ(error, c.error);
  if (!c.accepted) return;
  EXPECT_EQ(options.check, c.options.check);
  EXPECT_EQ(options.checkLog, c.options.checkLog);
  EXPECT_EQ(options.script, c.options.script);
  EXPECT_EQ(options.quiet, c.options.quiet);
  EXPECT_EQ(options.crashReport, c.options.crashReport);
  EXPECT_EQ(options.closeWait, c.options.closeWait);
  EXPECT_EQ(options.paneLines, c.options.paneLines);
  EXPECT_EQ(options.outputLog, c.options.outputLog);
  std::vector<std::string> left(argv.begin() + 1, argv.begin() + argc);
  EXPECT_EQ(left, c.left);
  EXPECT_EQ(argv[argc], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        LineCase{"Nothing", {}, true, {}, {}, ""},
        LineCase{"Check", {"--check"}, true, {true, "", ""}, {}, ""},
        LineCase{
            "LogTurnsTheChecksOn", {"--check-log", "c.jsonl"}, true, {true, "c.jsonl", ""}, {}, ""},
        LineCase{"ValuesWithEquals",
                 {"--check-log=c.jsonl", "--script=s.txt"},
                 true,
                 {true, "c.jsonl", "s.txt"},
                 {},
                 ""},
        LineCase{
            "ScriptAloneChecksNothing", {"--script", "s.txt"}, true, {false, "", "s.txt"}, {}, ""},
        LineCase{"ToolkitOptionsAreLeftInOrder",
                 {"-platform", "offscreen", "--check", "-style", "fusion"},
                 true,
                 {true, "", ""},
                 {"-platform", "offscreen", "-style", "fusion"},
                 ""},
        LineCase{"QuietScript",
                 {"--quiet", "--script", "s.txt"},
                 true,
                 {false, "", "s.txt", true},
                 {},
                 ""},
        LineCase{"CrashReport",
                 {"--crash-report", "r.txt", "--script=s.txt"},
                 true,
                 {false, "", "s.txt", false, 10, "r.txt"},
                 {},
                 ""},
        LineCase{"CloseWait",
                 {"--close-wait", "2", "--script", "s.txt"},
                 true,
                 {false, "", "s.txt", false, 2},
                 {},
                 ""},
        LineCase{"CloseWaitNotANumber",
                 {"--close-wait", "soon"},
                 false,
                 {},
                 {},
                 "--close-wait needs a number of seconds from 0 to 3600"},
        LineCase{"ScriptWithoutFile", {"--script"}, false, {}, {}, "--script needs a file"},
        LineCase{"CrashReportWithoutFile",
                 {"--crash-report"},
                 false,
                 {},
                 {},
                 "--crash-report needs a file"},
        LineCase{"EmptyLogFile", {"--check-log="}, false, {}, {}, "--check-log needs a file"},
        LineCase{"ScriptTwice",
                 {"--script", "a", "--script", "b"},
                 false,
                 {},
                 {},
                 "--script given twice"},
        LineCase{"PaneLinesAndOutputLog",
                 {"--pane-lines", "2000", "--output-log", "out.log"},
                 true,
                 {false, "", "", false, 10, "", 2000, "out.log"},
                 {},
                 ""},
        LineCase{"OutputLogWithEquals",
                 {"--output-log=out.log", "--script", "s.txt"},
                 true,
                 {false, "", "s.txt", false, 10, "", 0, "out.log"},
                 {},
                 ""},
        LineCase{"PaneLinesNotANumber",
                 {"--pane-lines", "many"},
                 false,
                 {},
                 {},
                 "--pane-lines needs a number of lines from 1 to 10000000"},
        LineCase{"NoPaneLines",
                 {"--pane-lines", "0"},
                 false,
                 {},
                 {},
                 "--pane-lines needs a number of lines from 1 to 10000000"},
        LineCase{
            "OutputLogWithoutFile", {"--output-log"}, false, {}, {}, "--output-log needs a file"},
        LineCase{"OutputLogTwice",
                 {"--output-log", "a", "--output-log=b"},
                 false,
                 {},
                 {},
                 "--output-log given twice"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
