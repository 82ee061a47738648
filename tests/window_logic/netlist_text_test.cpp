// The pure netlist logic: splitting, the byte-order mark, NUL detection, the control-section
// check, the line array and the two commands.
#include "window/netlist_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "test_files.h"

namespace {

using Lines = std::vector<std::string>;

// Makes owned strings of the views, so they can be compared with the expected lines. The text
// behind the views must live until this returns.
Lines Copy(const std::vector<std::string_view>& views) { return Lines(views.begin(), views.end()); }

// The text is a std::string, not a char pointer, because a row may hold a NUL in its middle.
struct SplitCase {
  const char* name;
  std::string text;
  Lines lines;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitLinesTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTest, GivesTheLinesWithoutBreaks) {
  EXPECT_EQ(Copy(netlist::SplitLines(GetParam().text)), GetParam().lines);
}

// A break ends a line and does not start another: "a\n\n\n" gives "a" and two empty lines, not
// three, and "\n" gives one empty line where an empty text gives none. The NulKept row passes its
// length of 5, since a string built from the bare literal would stop at the NUL after "a".
INSTANTIATE_TEST_SUITE_P(
    Breaks, SplitLinesTest,
    testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"OneLineNoBreak", "abc", {"abc"}},
                    SplitCase{"CrLf", "a\r\nb\r\nc\r\n", {"a", "b", "c"}},
                    SplitCase{"Lf", "a\nb\nc\n", {"a", "b", "c"}},
                    SplitCase{"Cr", "a\rb\rc\r", {"a", "b", "c"}},
                    SplitCase{"NoFinalBreak", "a\nb\nc", {"a", "b", "c"}},
                    SplitCase{"MixedBreaks", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
                    // LF CR is two breaks, not one: the CR after an LF starts no pair.
                    SplitCase{"LfThenCr", "a\n\rb", {"a", "", "b"}},
                    SplitCase{"OnlyABreak", "\n", {""}}, SplitCase{"OnlyCrLf", "\r\n", {""}},
                    SplitCase{"EmptyLinesBeforeFinalBreak", "a\n\n\n", {"a", "", ""}},
                    SplitCase{"LeadingEmptyLines", "\r\n\r\nx", {"", "", "x"}},
                    SplitCase{"BlanksAndTabsKept", "  a \t\n\tb  ", {"  a \t", "\tb  "}},
                    SplitCase{
                        "NotTextBytesKept", "\xff\xfe\x80 x\n\xc3", {"\xff\xfe\x80 x", "\xc3"}},
                    SplitCase{"NulKept", std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}}),
    [](const testing::TestParamInfo<SplitCase>& instance) {
      // Becomes part of the test's name, so the names in the table must be unique and made of
      // letters and digits.
      return std::string(instance.param.name);
    });

// Only the three bytes at the very start are a mark; the same bytes on the second line are text
// and stay. A text of nothing but the mark leaves no lines at all, as an empty text does.
TEST(NetlistLinesTest, RemovesAUtf8ByteOrderMarkOnlyAtTheStart) {
  const netlist::NetlistLines marked("\xEF\xBB\xBFtitle\n\xEF\xBB\xBFsecond\n");
  EXPECT_TRUE(marked.ByteOrderMarkRemoved());
  EXPECT_EQ(Copy(marked.Lines()), (Lines{"title", "\xEF\xBB\xBFsecond"}));

  const netlist::NetlistLines plain("title\n");
  EXPECT_FALSE(plain.ByteOrderMarkRemoved());
  EXPECT_EQ(Copy(plain.Lines()), (Lines{"title"}));

  const netlist::NetlistLines onlyMark("\xEF\xBB\xBF");
  EXPECT_TRUE(onlyMark.ByteOrderMarkRemoved());
  EXPECT_TRUE(onlyMark.Lines().empty());
}

TEST(NetlistLinesTest, ViewsStayValidWhenMoved) {
  // A short text lives inside a std::string object; the lines must not point into a moved one.
  netlist::NetlistLines original("ab\ncd");
  netlist::NetlistLines moved(std::move(original));
  EXPECT_EQ(Copy(moved.Lines()), (Lines{"ab", "cd"}));
}

TEST(FindLineWithNulTest, NamesTheFirstLineHoldingANul) {
  const std::string text("ok\nbad\0one\nalso\0bad\n", 20);
  EXPECT_EQ(netlist::FindLineWithNul(netlist::SplitLines(text)), std::optional<std::size_t>(1));
  EXPECT_EQ(netlist::FindLineWithNul(netlist::SplitLines("a\nb\n")), std::nullopt);
  EXPECT_EQ(netlist::FindLineWithNul({}), std::nullopt);
}

// An empty refused means the lines are accepted; otherwise it holds the word that the check must
// name.
struct CheckCase {
  const char* name;
  Lines lines;
  std::optional<std::string> refused;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ControlSectionCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(ControlSectionCheckTest, RefusesRunAndTranInsideASection) {
  const Lines& lines = GetParam().lines;
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  EXPECT_EQ(netlist::FindRefusedCommand(views), GetParam().refused);
  // What is left without the sections is never refused, and keeps every line outside them.
  const std::vector<std::string_view> outside = netlist::WithoutControlSections(views);
  EXPECT_EQ(netlist::FindRefusedCommand(outside), std::nullopt);
  for (std::string_view line : outside) {
    EXPECT_NE(std::find(views.begin(), views.end(), line), views.end());
  }
}

const std::optional<std::string> kAccepted;
const std::optional<std::string> kRun = "run";
const std::optional<std::string> kTran = "tran";

// The rows fix a depth that ".control" raises and ".endc" lowers, even below zero: after ".endc",
// ".control" it is back at 0 and "run" passes, and it takes one more ".control" to refuse it.
// Words match as prefixes once leading blanks and control characters are skipped, so "runs" counts
// as "run" and ".endcx" closes a section. Section words ignore letter case, but only lower-case
// "run" and "tran" are refused. A line starting with "*" has no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlSectionCheckTest,
    testing::Values(
        CheckCase{"NoLines", {}, kAccepted},
        CheckCase{"IndentedRunInSection", {"t", ".control", "  run", ".endc"}, kRun},
        CheckCase{"RunOutsideSection", {"t", "  run", ".control", ".endc", "run"}, kAccepted},
        CheckCase{"CommentWithRunInSection", {".control", "* run", ".endc"}, kAccepted},
        CheckCase{"IndentedCommentInSection", {".control", "\t *run", ".endc"}, kAccepted},
        CheckCase{"CapitalControlOpensSection", {".CONTROL", "tran 1u 1m"}, kTran},
        CheckCase{"CapitalRunAccepted", {".CONTROL", "RUN", "Run", "rUN", ".ENDC"}, kAccepted},
        CheckCase{"TranNamedAfterAcceptedRun", {".CONTROL", "RUN", "tran 1u 1m"}, kTran},
        CheckCase{"MixedCaseControlAndEndc", {".CoNtRoL", ".EnDc", "run"}, kAccepted},
        CheckCase{"EndcBeforeControl", {".endc", ".control", "run", ".endc"}, kAccepted},
        CheckCase{"EndcBeforeControlThenAnother", {".endc", ".control", ".control", "run"}, kRun},
        CheckCase{"NestedSections", {".control", ".control", ".endc", "run"}, kRun},
        CheckCase{
            "NestedSectionsClosed", {".control", ".control", ".endc", ".endc", "run"}, kAccepted},
        CheckCase{"RunsAndTransientRefused", {".control", "runs"}, kRun},
        CheckCase{"TransientRefused", {".control", "transient"}, kTran},
        CheckCase{"FirstRefusedLineNamed", {".control", "tran 1u 1m", "run"}, kTran},
        CheckCase{"ControlWordNeedsEightCharacters", {".contro", "run"}, kAccepted},
        CheckCase{"ControlWithTextAfterIt", {".controls", "run"}, kRun},
        CheckCase{"EndcWithTextAfterIt", {".control", ".endcx", "run"}, kAccepted},
        CheckCase{"ControlCharactersBeforeCommand", {".control", "\x01\x1f\t\v run"}, kRun},
        CheckCase{"ByteAbove127IsNotTrimmed", {".control", "\xa0run"}, kAccepted},
        CheckCase{"CommentDoesNotOpenSection", {"*.control", "run"}, kAccepted},
        CheckCase{"CommentDoesNotCloseSection", {".control", "* .endc", "run"}, kRun},
        CheckCase{"EmptyLinesInSection", {".control", "", "   ", "run"}, kRun},
        CheckCase{"IndentedControlAndEndc", {"  .control", "  .endc", "  run"}, kAccepted},
        CheckCase{"RunInsideAWord", {".control", "let x = run", "print tran"}, kAccepted}),
    [](const testing::TestParamInfo<CheckCase>& instance) {
      return std::string(instance.param.name);
    });

TEST(ControlSectionCheckTest, LeavingOutTheSectionsKeepsTheRestInOrder) {
  const std::vector<std::string_view> lines = {"title", "R1 1 0 1", "* .control", ".control",
                                               "run",   "quit",     ".endc",      ".end"};
  EXPECT_EQ(netlist::WithoutControlSections(lines),
            (std::vector<std::string_view>{"title", "R1 1 0 1", "* .control", ".end"}));
}

// The first call leaves its section open. If the depth outlived the call, the second would start
// at 1 and refuse "run".
TEST(ControlSectionCheckTest, StartsEachCheckAtDepthZero) {
  const std::vector<std::string_view> open = {".control"};
  const std::vector<std::string_view> run = {"run"};
  EXPECT_EQ(netlist::FindRefusedCommand(open), std::nullopt);
  EXPECT_EQ(netlist::FindRefusedCommand(run), std::nullopt);
}

// Collects the lines without the closing null, which Size() counts. Writing i + 1 < Size() instead
// of subtracting one keeps the loop from wrapping round when the size is 0, as after Free(). A
// null before the end is reported and skipped, since no string can be built from it.
Lines Elements(netlist::carray& array) {
  Lines elements;
  char** data = array.Data();
  for (std::size_t i = 0; i + 1 < array.Size(); ++i) {
    EXPECT_NE(data[i], nullptr) << "element " << i;
    if (data[i] != nullptr) elements.emplace_back(data[i]);
  }
  return elements;
}

// Four lines give a size of 5, the last element being the null that ends the list. Empty lines,
// leading blanks and bytes above 127 must arrive unchanged.
TEST(CarrayTest, HoldsOneBufferPerLineAndEndsWithNull) {
  const std::vector<std::string_view> lines = {"title", "", "  R1 1 0 1", "\xff\x80"};
  netlist::carray array(lines);
  ASSERT_EQ(array.Size(), 5u);
  EXPECT_EQ(array.Data()[4], nullptr);
  EXPECT_EQ(Elements(array), Lines(lines.begin(), lines.end()));
  // Each line has its own buffer.
  for (std::size_t i = 0; i < 4; ++i) {
    // Compares the addresses, not the texts, of each pair; even the empty line needs a buffer of
    // its own.
    for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(array.Data()[i], array.Data()[j]);
  }
}

// The argument counts lines, so 2 gives the usable elements 0 and 1 and the closing null at 2.
// SetLine refuses that last index with an exception, so a reader that walks to the null cannot run
// past the end.
TEST(CarrayTest, StartsAllNullAndKeepsTheLastElementNull) {
  netlist::carray array(2);
  ASSERT_EQ(array.Size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(array.Data()[i], nullptr);
  array.SetLine(1, "x");
  EXPECT_STREQ(array.Data()[1], "x");
  EXPECT_THROW(array.SetLine(2, "y"), std::out_of_range);
  EXPECT_EQ(array.Data()[2], nullptr);
}

TEST(CarrayTest, NoLinesGiveOnlyTheNullElement) {
  netlist::carray array(std::vector<std::string_view>{});
  ASSERT_EQ(array.Size(), 1u);
  EXPECT_EQ(array.Data()[0], nullptr);
}

TEST(CarrayTest, FreeEmptiesAndMoveHandsOver) {
  netlist::carray array(std::vector<std::string_view>{"a", "b"});
  netlist::carray taken(std::move(array));
  // What a move leaves behind is what this checks.
  EXPECT_EQ(array.Size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(array.Data(), nullptr);
  EXPECT_EQ(Elements(taken), (Lines{"a", "b"}));
  taken.Free();
  EXPECT_EQ(taken.Size(), 0u);
  taken.Free();  // twice is harmless
}

struct CommandCase {
  const char* fileName;
  const char* command;
};

TEST(SourcePathCommandTest, InsertsTheDirectoryVerbatim) {
  const CommandCase cases[] = {
    {"/home/u/my nets/rc.cir", "set sourcepath = ( . /home/u/my nets/ )"},
#if defined(_WIN32)
    {"/data/run:2/a\\b.cir", "set sourcepath = ( . /data/run:2/a\\ )"},
    {"D:\\work\\rc.cir", "set sourcepath = ( . D:\\work\\ )"},
#else
    {"/data/run:2/a\\b.cir", "set sourcepath = ( . /data/run:2/ )"},
    {"D:\\work\\rc.cir", "set sourcepath = ( .  )"},
#endif
    {"rc.cir", "set sourcepath = ( .  )"},
    {"", "set sourcepath = ( .  )"},
  };
  for (const CommandCase& c : cases) {
    EXPECT_EQ(netlist::SourcePathCommand(QString::fromUtf8(c.fileName)), c.command) << c.fileName;
  }
}

// Quotes and the trailing blank of the name stay, and an empty name still leaves the blank after
// "source".
TEST(SourceCommandTest, AppendsTheStoredNameUnchanged) {
  EXPECT_EQ(netlist::SourceCommand(""), "source ");
  EXPECT_EQ(netlist::SourceCommand("\"D:\\a b\\x.cir\" "), "source \"D:\\a b\\x.cir\" ");
}

class ReadWholeFileTest : public testing::Test {
 protected:
  netlist_test::ScratchDir dir_;
};

// The literal is split after the mark because the "a" would otherwise be read as another hex digit
// of "\xBF". The length of 10 keeps the NUL and what follows it. Mark and line breaks stay in the
// bytes: ReadWholeFile does no text handling.
TEST_F(ReadWholeFileTest, ReadsEveryByte) {
  const std::string bytes = std::string(
      "\xEF\xBB\xBF"
      "a\r\n\0\xff\rb",
      10);
  const netlist::FileContents contents = netlist::ReadWholeFile(dir_.Write("f.cir", bytes));
  EXPECT_EQ(contents.failure, "");
  EXPECT_EQ(contents.bytes, bytes);
}

// Empty bytes alone do not mean failure; only a non-empty failure text does.
TEST_F(ReadWholeFileTest, ReadsAnEmptyFile) {
  const netlist::FileContents contents = netlist::ReadWholeFile(dir_.Write("empty.cir", ""));
  EXPECT_EQ(contents.failure, "");
  EXPECT_EQ(contents.bytes, "");
}

TEST_F(ReadWholeFileTest, NamesTheFailureOfOpening) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  EXPECT_EQ(netlist::ReadWholeFile(dir_.PathOf("missing.cir")).failure,
            "No such file or directory");
  EXPECT_EQ(netlist::ReadWholeFile(dir_.Path()).failure, "Is a directory");

  const std::string pipe = dir_.PathOf("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(netlist::ReadWholeFile(pipe).failure, "not a regular file");

  const std::string locked = dir_.Write("locked.cir", "x\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  netlist::FileContents contents;
  {
    netlist_test::WithoutRootPrivilege unprivileged;
    contents = netlist::ReadWholeFile(locked);
  }
  EXPECT_EQ(contents.failure, "Permission denied");
  EXPECT_EQ(contents.bytes, "");
}

TEST_F(ReadWholeFileTest, NamesTheFailureOfReading) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  // A regular file that opens but cannot be read from its start.
  const netlist::FileContents contents = netlist::ReadWholeFile("/proc/self/mem");
  EXPECT_EQ(contents.failure, "Input/output error");
  EXPECT_EQ(contents.bytes, "");
}

// Shows that no step has a length limit or cuts a long line: the middle line keeps its 10485760
// characters through splitting and through the copy into the array. The last line has no break and
// still counts, which makes three.
TEST(LargeInputTest, ATenMegabyteLineStaysOneLine) {
  std::string text = "title\n" + std::string(10 * 1024 * 1024, 'x') + "\r\n.end";
  const netlist::NetlistLines lines(std::move(text));
  ASSERT_EQ(lines.Lines().size(), 3u);
  EXPECT_EQ(lines.Lines()[1].size(), 10u * 1024 * 1024);
  netlist::carray array(lines.Lines());
  EXPECT_EQ(std::strlen(array.Data()[1]), 10u * 1024 * 1024);
  EXPECT_STREQ(array.Data()[2], ".end");
}

}  // namespace
