// The output panes over long sessions: the line limit and its note, the lines moved aside and
// Save output, the find bar, and the output log.
#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QToolButton>
#include <chrono>
#include <optional>
#include <thread>

#include "binding/callbacks.h"
#include "fixture_client.h"
#include "fixture_paths.h"
#include "test_files.h"
#include "window/find_bar.h"
#include "window/output_log.h"
#include "window_harness.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QStringList Numbered(const QString& stem, int from, int to) {
  QStringList lines;
  for (int i = from; i < to; ++i) lines.append(stem + QString::number(i));
  return lines;
}

// Every line as Save output writes it: each ending in a line feed.
QByteArray AsSaved(const QStringList& lines) {
  QByteArray bytes;
  for (const QString& line : lines) bytes += line.toUtf8() + '\n';
  return bytes;
}

bool IsMoveNote(const QString& line) {
  return line.startsWith(QLatin1String("DNote: this pane keeps"));
}

class OutputPaneTest : public WindowTest {
 protected:
  OutputPane& Pane() { return *form().Memo1; }
  QString PathOf(const char* name) const { return scratch_.filePath(QString::fromLatin1(name)); }
  // Save output from the context menu, into the file named.
  void SaveFromMenu(const QString& path) {
    dialogs.AnswerNextFile(path);
    std::unique_ptr<QMenu> menu(Pane().CreateContextMenu());
    for (QAction* action : menu->actions()) {
      if (action->text() == QLatin1String("Save output...")) action->trigger();
    }
  }

  QTemporaryDir scratch_;
};

struct LimitCase {
  const char* name;
  int appended;  // lines appended one by one to a new pane (which starts with one empty line)
  int held;
  int moved;
  bool noteHeld;  // the note about moving lines among the held ones
  int firstHeld;  // the first appended line still held; -1: the empty line too
};

class LimitTest : public OutputPaneTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, APaneHoldsItsLastLinesAndSaysOnceThatOthersMoved) {
  const LimitCase& c = GetParam();
  Pane().SetLineLimit(5);
  for (const QString& line : Numbered(QStringLiteral("line "), 0, c.appended)) {
    Pane().AppendLine(line);
  }
  QStringList held = Pane().Lines();
  EXPECT_EQ(held.size(), c.held) << held.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(Pane().MovedLineCount(), c.moved);
  EXPECT_EQ(held.removeIf(IsMoveNote), c.noteHeld ? 1 : 0);
  // Below the limit the pane is as it always was: the empty line, then every line appended.
  const QStringList expected =
      c.firstHeld < 0 ? QStringList{QString()} + Numbered(QStringLiteral("line "), 0, c.appended)
                      : Numbered(QStringLiteral("line "), c.firstHeld, c.appended);
  EXPECT_EQ(held, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(LimitCase{"Below", 3, 4, 0, false, -1}, LimitCase{"At", 4, 5, 0, false, -1},
                      // One past: the empty line leaves, and the note takes a line of its own.
                      LimitCase{"OnePast", 5, 5, 2, true, 1},
                      // Far past: the note was said once and has itself been moved by now.
                      LimitCase{"FarPast", 40, 5, 37, false, 35}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(OutputPaneTest, TheNoteIsSaidOnceAndAgainOnlyAfterClearOutput) {
  Pane().SetLineLimit(50);
  QStringList appended;
  QObject::connect(&Pane(), &OutputPane::LinesAppended, &Pane(),
                   [&](const QString& lines) { appended += lines.split(QLatin1Char('\n')); });
  for (int i = 0; i < 200; ++i) Pane().AppendLine(QStringLiteral("a %1").arg(i));
  EXPECT_EQ(std::count_if(appended.begin(), appended.end(), IsMoveNote), 1);
  Press(form().Button15);  // Clear output
  EXPECT_EQ(Pane().MovedLineCount(), 0);
  for (int i = 0; i < 200; ++i) Pane().AppendLine(QStringLiteral("b %1").arg(i));
  EXPECT_EQ(std::count_if(appended.begin(), appended.end(), IsMoveNote), 2);
}

TEST_F(OutputPaneTest, ABatchLargerThanTheLimitKeepsItsLastLines) {
  Pane().SetLineLimit(10);
  Pane().AppendLines(Numbered(QStringLiteral("x"), 0, 100));
  QStringList held = Pane().Lines();
  held.removeIf(IsMoveNote);
  EXPECT_EQ(held, Numbered(QStringLiteral("x"), 91, 100));
}

TEST_F(OutputPaneTest, SaveOutputWritesEveryLineOnceAndInOrder) {
  Pane().SetLineLimit(1000);
  // Enough lines for several pieces of the moved lines, and a line that is not ASCII.
  QStringList lines =
      Numbered(QStringLiteral("flood line with some text to make it longer "), 0, 60000);
  lines.append(QStringLiteral("Spannung \u00fcber R1"));
  for (int i = 0; i < lines.size(); i += 777) Pane().AppendLines(lines.mid(i, 777));
  ASSERT_GT(Pane().MovedLineCount(), 50000);
  SaveFromMenu(PathOf("out.txt"));
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty())
      << dialogs.errorBoxes.join(QLatin1Char('\n')).toStdString();
  QStringList saved = QString::fromUtf8(ReadAll(PathOf("out.txt"))).split(QLatin1Char('\n'));
  ASSERT_EQ(saved.takeLast(), QString());   // the last line ends in a line feed too
  ASSERT_EQ(saved.takeFirst(), QString());  // the pane's own first, empty line
  EXPECT_EQ(saved.removeIf(IsMoveNote), 1);
  EXPECT_EQ(saved, lines);
  ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
  EXPECT_EQ(dialogs.fileDialogs[0].fileName, QStringLiteral("stdout.txt"));
}

TEST_F(OutputPaneTest, SaveOutputBelowTheLimitIsThePane) {
  Pane().AppendLines({QStringLiteral("one"), QString(), QStringLiteral("three")});
  SaveFromMenu(PathOf("small.txt"));
  EXPECT_EQ(ReadAll(PathOf("small.txt")), AsSaved(Pane().Lines()));
  EXPECT_EQ(ReadAll(PathOf("small.txt")), QByteArray("\none\n\nthree\n"));
}

TEST_F(OutputPaneTest, AFailedSaveKeepsTheOldFileAndSaysWhy) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  Pane().SetLineLimit(100);
  Pane().AppendLines(Numbered(QStringLiteral("line "), 0, 5000));
  const QString path = PathOf("old.txt");
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the old file\n");
  }
  {
    netlist_test::FileSizeLimit full(4096);  // the disk fills after a few lines
    SaveFromMenu(path);
  }
  ASSERT_EQ(dialogs.errorBoxes.size(), 1);
  EXPECT_TRUE(dialogs.errorBoxes[0].startsWith(QStringLiteral("Cannot write ") + path + ": "))
      << dialogs.errorBoxes[0].toStdString();
  EXPECT_EQ(ReadAll(path), QByteArray("the old file\n"));
  EXPECT_EQ(QDir(scratch_.path()).entryList(QDir::Files), QStringList{QStringLiteral("old.txt")});

  // A directory that cannot hold the file: a name under a file that is no directory.
  SaveFromMenu(path + QStringLiteral("/new.txt"));
  ASSERT_EQ(dialogs.errorBoxes.size(), 2);
  EXPECT_EQ(ReadAll(path), QByteArray("the old file\n"));
}

TEST_F(OutputPaneTest, ClearOutputAlsoClearsTheMovedLines) {
  Pane().SetLineLimit(100);
  Pane().AppendLines(Numbered(QStringLiteral("before "), 0, 3000));
  Press(form().Button15);
  Pane().AppendLines(Numbered(QStringLiteral("after "), 0, 150));
  SaveFromMenu(PathOf("cleared.txt"));
  QStringList saved = QString::fromUtf8(ReadAll(PathOf("cleared.txt"))).split(QLatin1Char('\n'));
  saved.removeLast();
  saved.removeIf(IsMoveNote);
  EXPECT_EQ(saved, Numbered(QStringLiteral("after "), 0, 150));
}

// A session file that cannot be written: the pane says so once, and the moved lines stay in
// memory, so that Save output still writes every line.
struct SessionFileCase {
  const char* name;
  bool missingDirectory;  // else the disk fills at the first piece
};

class SessionFileTest : public OutputPaneTest,
                        public ::testing::WithParamInterface<SessionFileCase> {
 protected:
  void TearDown() override {
    MovedLines::SetDirectoryForTest(QString());
    OutputPaneTest::TearDown();
  }
  // Every line the pane was given, once the moved ones have all been handed to the session file.
  void WaitForTheSessionFile() {
    QString reason;
    ASSERT_TRUE(Pane().ReadOutput([](QByteArrayView) { return true; }, reason))
        << reason.toStdString();
  }
};

TEST_P(SessionFileTest, AFileThatCannotBeWrittenIsToldOnceAndTheLinesStay) {
  const SessionFileCase& c = GetParam();
  MovedLines::SetDirectoryForTest(c.missingDirectory ? PathOf("gone") : scratch_.path());
  Pane().SetLineLimit(100);
  // Several pieces of moved lines while the file cannot take them.
  const QStringList before = Numbered(QStringLiteral("moved line with some text to it "), 0, 60000);
  {
    std::optional<netlist_test::FileSizeLimit> full;
    if (!c.missingDirectory) full.emplace(4096);
    for (int i = 0; i < before.size(); i += 500) Pane().AppendLines(before.mid(i, 500));
    WaitForTheSessionFile();
  }
  const QStringList after = Numbered(QStringLiteral("after "), 0, 30000);
  for (int i = 0; i < after.size(); i += 500) Pane().AppendLines(after.mid(i, 500));
  WaitForTheSessionFile();
  Pane().AppendLine(QStringLiteral("last"));
  SaveFromMenu(PathOf("saved.txt"));
  ASSERT_TRUE(dialogs.errorBoxes.isEmpty())
      << dialogs.errorBoxes.join(QLatin1Char('\n')).toStdString();
  QStringList saved = QString::fromUtf8(ReadAll(PathOf("saved.txt"))).split(QLatin1Char('\n'));
  ASSERT_EQ(saved.takeLast(), QString());
  ASSERT_EQ(saved.takeFirst(), QString());
  EXPECT_EQ(saved.removeIf(IsMoveNote), 1);
  const QStringList warnings = saved.filter(QRegularExpression(QStringLiteral(
      "^DWarning: the session file for the lines moved out of this pane could not be written "
      "\\(.+\\); they are kept in memory$")));
  EXPECT_EQ(warnings.size(), 1) << saved.filter(QStringLiteral("DWarning")).join('|').toStdString();
  saved.removeIf([](const QString& line) { return line.startsWith(QLatin1String("DWarning: ")); });
  EXPECT_EQ(saved, before + after + QStringList{QStringLiteral("last")});
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionFileTest,
                         ::testing::Values(SessionFileCase{"NoSuchDirectory", true},
                                           SessionFileCase{"FullDisk", false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ---- Find
// ----------------------------------------------------------------------------------------

class FindTest : public OutputPaneTest {
 protected:
  FindBar& Open(const QString& text, bool matchCase) {
    Pane().setFocus();
    Pane().OpenFindBar();
    FindBar& bar = *Pane().Finder();
    bar.CaseField()->setChecked(matchCase);
    bar.TextField()->setText(text);
    bar.CountAll();
    return bar;
  }
  // The selected text's line and column.
  std::pair<int, int> Selected() {
    const QTextCursor cursor = Pane().textCursor();
    QTextCursor start(cursor);
    start.setPosition(cursor.selectionStart());
    return {start.blockNumber(), start.positionInBlock()};
  }
};

TEST_F(FindTest, CtrlFOpensTheBarOnThePane) {
  Pane().AppendLine(QStringLiteral("Error here"));
  Pane().setFocus();
  QTest::keyClick(&Pane(), Qt::Key_F, Qt::ControlModifier);
  ASSERT_NE(Pane().Finder(), nullptr);
  EXPECT_TRUE(Pane().Finder()->isVisible());
}

TEST_F(FindTest, CaseSensitivityDecidesWhatMatches) {
  Pane().AppendLines({QStringLiteral("Error: one"), QStringLiteral("error: two error"),
                      QStringLiteral("ERROR three"), QStringLiteral("fine")});
  struct Case {
    bool matchCase;
    std::int64_t matches;
  };
  for (const Case c : {Case{false, 4}, Case{true, 2}}) {
    FindBar& bar = Open(QStringLiteral("error"), c.matchCase);
    EXPECT_TRUE(bar.Counted());
    EXPECT_EQ(bar.MatchCount(), c.matches) << "match case " << c.matchCase;
    EXPECT_TRUE(bar.CountLabel()->text().contains(QString::number(c.matches)))
        << bar.CountLabel()->text().toStdString();
  }
}

TEST_F(FindTest, NextAndPreviousGoRoundPastEitherEnd) {
  Pane().AppendLines({QStringLiteral("x hit"), QStringLiteral("none"), QStringLiteral("hit hit")});
  FindBar& bar = Open(QStringLiteral("hit"), true);
  Pane().moveCursor(QTextCursor::Start);
  const std::vector<std::pair<int, int>> forward = {{1, 2}, {3, 0}, {3, 4}, {1, 2}};
  for (const auto& expected : forward) {
    bar.NextButton()->click();
    EXPECT_EQ(Selected(), expected);
  }
  EXPECT_EQ(bar.CountLabel()->text(), QStringLiteral("1 of 3"));
  const std::vector<std::pair<int, int>> backward = {{3, 4}, {3, 0}, {1, 2}, {3, 4}};
  for (const auto& expected : backward) {
    bar.PreviousButton()->click();
    EXPECT_EQ(Selected(), expected);
  }
  EXPECT_EQ(bar.CountLabel()->text(), QStringLiteral("3 of 3"));
}

TEST_F(FindTest, ReturnInTheFieldFindsAndLeavesThePanesTextAlone) {
  // The pane is editable: a key the field does not take must not reach it and replace the match
  // it has just selected.
  const QStringList lines = {QStringLiteral("found in plot tran1"), QStringLiteral("tran1: done")};
  Pane().AppendLines(lines);
  FindBar& bar = Open(QStringLiteral("tran1"), true);
  Pane().moveCursor(QTextCursor::Start);
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Return, Qt::Key_Down}) {
    QTest::keyClick(bar.TextField(), key);
  }
  EXPECT_EQ(Pane().Lines().mid(Pane().Lines().size() - 2), lines);
  EXPECT_EQ(Pane().textCursor().selectedText(), QStringLiteral("tran1"));
}

TEST_F(FindTest, APanePastItsLimitIsSearchedInWhatItHolds) {
  Pane().SetLineLimit(1000);
  Pane().AppendLines(Numbered(QStringLiteral("step "), 0, 1000));
  FindBar& bar = Open(QStringLiteral("step 1"), true);
  // step 1, step 10-19, step 100-199: 111 lines of the 1000.
  EXPECT_EQ(bar.MatchCount(), 111);
  // The flood goes on: the lines that leave take their matches with them, new ones add theirs.
  Pane().AppendLines(Numbered(QStringLiteral("step "), 1000, 2500));
  bar.CountAll();
  EXPECT_GT(Pane().MovedLineCount(), 0);
  std::int64_t expected = 0;
  for (const QString& line : Pane().Lines()) expected += line.count(QStringLiteral("step 1"));
  EXPECT_EQ(bar.MatchCount(), expected);
  // The next match is among the held lines, and found from any cursor.
  Pane().moveCursor(QTextCursor::Start);
  bar.NextButton()->click();
  EXPECT_TRUE(Pane().textCursor().block().text().startsWith(QStringLiteral("step 1")));
}

// While lines keep arriving, a match the user found stays where it is on screen, selected, until
// the bar is closed or the match's line leaves the pane; then the pane follows its last line again.
struct FloodFindCase {
  const char* name;
  int linesAfter;  // appended, a hundred at a time, after the match was found
  bool closeBar;   // Esc in the bar before they come
  bool held;       // the view stays on the match
};

class FindDuringFloodTest : public FindTest, public ::testing::WithParamInterface<FloodFindCase> {};

TEST_P(FindDuringFloodTest, AFoundMatchStaysWhereTheUserFoundIt) {
  const FloodFindCase& c = GetParam();
  Pane().SetLineLimit(1000);
  QStringList lines = Numbered(QStringLiteral("step "), 0, 1000);
  lines[400] = QStringLiteral("the needle is here");
  Pane().AppendLines(lines);
  FindBar& bar = Open(QStringLiteral("needle"), true);
  bar.NextButton()->click();
  ASSERT_EQ(Pane().textCursor().selectedText(), QStringLiteral("needle"));
  const QString topBefore = Pane().FirstVisibleLine().text();
  ASSERT_NE(topBefore, Pane().Lines().constLast()) << "the match is not away from the end";
  if (c.closeBar) QTest::keyClick(bar.TextField(), Qt::Key_Escape);
  for (int i = 0; i < c.linesAfter; i += 100) {
    Pane().AppendLines(Numbered(QStringLiteral("more "), i, i + 100));
  }
  ASSERT_GT(Pane().MovedLineCount(), 0);
  QScrollBar* scroll = Pane().verticalScrollBar();
  if (c.held) {
    EXPECT_EQ(Pane().FirstVisibleLine().text(), topBefore);
    EXPECT_LT(scroll->value(), scroll->maximum());
    EXPECT_EQ(Pane().textCursor().selectedText(), QStringLiteral("needle"));
    EXPECT_EQ(Pane().textCursor().block().text(), QStringLiteral("the needle is here"));
    bar.CountAll();
    EXPECT_EQ(bar.CountLabel()->text(), QStringLiteral("1 of 1"));
  } else {
    EXPECT_EQ(scroll->value(), scroll->maximum());
    EXPECT_NE(Pane().FirstVisibleLine().text(), topBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindDuringFloodTest,
    ::testing::Values(FloodFindCase{"TheMatchStaysInView", 300, false, true},
                      FloodFindCase{"ClosingTheBarFollowsTheLastLineAgain", 300, true, false},
                      // The match's line has left the pane: nothing is left to hold the view.
                      FloodFindCase{"AMatchThatLeftThePaneLetsItFollowAgain", 900, false, false}),
    [](const auto& instance) { return std::string(instance.param.name); });

// ---- The output log
// ------------------------------------------------------------------------------

class OutputLogTest : public OutputPaneTest {
 protected:
  void SetUp() override {
    OutputPaneTest::SetUp();
    ASSERT_EQ(binding::AttachLibrary(CX_FIXTURE_PATH), binding::AttachOutcome::Attached);
    ASSERT_TRUE(fx.BindLoaded(CX_FIXTURE_PATH)) << fx.missing;
    fx.reset();
  }
  void TearDown() override {
    ProgramOutputLog().Close();
    if (cxfixture::IsLoaded(CX_FIXTURE_PATH)) fx.reset();
    OutputPaneTest::TearDown();
  }
  cxfixture::Client fx;
};

TEST_F(OutputLogTest, EveryLineOfBothPanesOnceInOrderMarked) {
  std::string error;
  ASSERT_TRUE(ProgramOutputLog().Open(PathOf("log.txt").toStdString(), &error)) << error;
  form().Memo1->SetLineLimit(100);  // the log takes what the panes move aside too
  fx.flood_stream("stdout", 1, 3000, 40);
  fx.join_threads();
  form().AppendToStderr("DError: a line of the program's own");
  fx.flood_stream("stderr", 1, 500, 40);
  fx.join_threads();
  form().DrainAllPostedTexts();
  ProgramOutputLog().Close();
  QStringList logged = QString::fromUtf8(ReadAll(PathOf("log.txt"))).split(QLatin1Char('\n'));
  ASSERT_EQ(logged.takeLast(), QString());
  QStringList expected;
  auto flood = [](const char* stream, int lines) {
    QStringList texts;
    for (int i = 0; i < lines; ++i) {
      std::string line = std::string(stream) + " 0:" + std::to_string(i);
      if (line.size() < 40) line += ' ' + std::string(40 - line.size() - 1, 'x');
      texts.append(QString::fromStdString(std::string(stream) + " " + line.substr(7)));
    }
    return texts;
  };
  expected += flood("stdout", 3000);
  // The stdout pane's note about moving lines, once, after the line that first overflowed it.
  const qsizetype note = logged.indexOf(QRegularExpression(QStringLiteral("stdout DNote: .*")));
  ASSERT_GE(note, 0) << logged.size() << " " << logged.value(0).toStdString() << " / "
                     << logged.value(logged.size() - 1).toStdString();
  logged.removeAt(note);
  expected.append(QStringLiteral("stderr DError: a line of the program's own"));
  expected += flood("stderr", 500);
  EXPECT_EQ(logged, expected);
}

TEST_F(OutputLogTest, AFullDiskIsToldOnceAndTheSessionGoesOn) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  std::string error;
  ASSERT_TRUE(ProgramOutputLog().Open(PathOf("full.txt").toStdString(), &error)) << error;
  {
    netlist_test::FileSizeLimit full(1000);
    fx.flood(1, 2000, 60);
    fx.join_threads();
    ASSERT_TRUE(RunUntil([] { return !ProgramOutputLog().IsOpen(); }));
  }
  fx.flood(1, 10, 60);
  fx.join_threads();
  const QStringList errors = StderrLines();
  EXPECT_EQ(errors.filter(QStringLiteral("DError: the output log ")).size(), 1)
      << errors.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(StdoutLines().size(), 1 + 2010);  // every line still reaches its pane
}

// A crash of the library: the lines it delivered before it are in the log.
TEST_F(OutputLogTest, ALibraryCrashLeavesTheLinesDeliveredBeforeIt) {
  // Forked as it stands, so that the child writes where this test reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string path = PathOf("crash.txt").toStdString();
  EXPECT_DEATH(
      {
        std::string why;
        if (!ProgramOutputLog().Open(path, &why)) std::_Exit(3);
        fx.flood(1, 5000, 60);
        fx.join_threads();
        // The log's bound: what was delivered this long before the crash is in the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * OutputLog::kFlushMs));
        binding::Command("fixture_crash");
      },
      "");
  QStringList logged =
      QString::fromUtf8(ReadAll(QString::fromStdString(path))).split(QLatin1Char('\n'));
  ASSERT_EQ(logged.takeLast(), QString());
  ASSERT_EQ(logged.size(), 5000);
  for (int i = 0; i < 5000; i += 499) {
    EXPECT_TRUE(logged[i].startsWith(QStringLiteral("stdout 0:%1 ").arg(i)))
        << logged[i].toStdString();
  }
}

}  // namespace
