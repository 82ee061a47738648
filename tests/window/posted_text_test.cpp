// Texts and control changes that reach the window from the simulator's threads: every line
// shown once and in order, labels, the background indicator, and detaches asked for off the
// window's thread.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "binding/callbacks.h"
#include "fixture_client.h"
#include "fixture_paths.h"
#include "window_harness.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

class PostedTextTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_EQ(binding::AttachLibrary(CX_FIXTURE_PATH), binding::AttachOutcome::Attached);
    ASSERT_TRUE(fx.BindLoaded(CX_FIXTURE_PATH)) << fx.missing;
    fx.reset();
    fx.mark_main_thread();
  }
  void TearDown() override {
    if (cxfixture::IsLoaded(CX_FIXTURE_PATH)) fx.reset();
    WindowTest::TearDown();
  }

  static std::vector<std::string> Texts(const QStringList& lines) {
    std::vector<std::string> texts;
    for (const QString& line : lines) texts.push_back(line.toStdString());
    return texts;
  }

  // A call into the library as a handler on the window's thread makes it.
  void CallCommand(const char* text) { binding::Command(text); }

  cxfixture::Client fx;
};

TEST_F(PostedTextTest, StatusLabelShowsTheLastTextWhole) {
  fx.add_status("Corvex_Command", "a rather long status text");
  fx.add_status("Corvex_Command", "short");
  CallCommand("status");
  form().DrainPostedTexts();
  EXPECT_EQ(form().Label3->text(), QStringLiteral("short"));

  fx.add_status("Corvex_Command", "");
  CallCommand("status");
  form().DrainPostedTexts();
  EXPECT_EQ(form().Label3->text(), QString());
}

TEST_F(PostedTextTest, AStatusThatCannotBePostedShowsErrorAndNeverArrives) {
  form().Messages().SetOpen(false);  // the window no longer receives
  fx.add_status("Corvex_Command", "lost");
  CallCommand("status");
  EXPECT_EQ(form().Label3->text(), QStringLiteral("Error"));
  form().Messages().SetOpen(true);
  form().DrainPostedTexts();
  EXPECT_EQ(form().Label3->text(), QStringLiteral("Error"));
}

TEST_F(PostedTextTest, TextsReachTheirPanesAndLabelsExactlyAsTheyCame) {
  for (const char* line :
       {"stdout one", "stderr two", "stdout ", "stderr Reference value 1e-3", "stdout  three",
        "stderr \xc3\xa9t\xc3\xa9", "stdout cut \xc3", "stdout after"}) {
    fx.add_print("Corvex_Command", line);
  }
  CallCommand("print");
  form().DrainPostedTexts();
#if defined(_WIN32)
  // The texts are in the ANSI code page: in Western European 1252 every byte is a character.
  if (GetACP() != 1252) GTEST_SKIP() << "the cases are written for code page 1252";
  EXPECT_EQ(AppendedStdout(),
            (QStringList{"one", "", " three", QStringLiteral("cut \u00c3"), "after"}));
  EXPECT_EQ(AppendedStderr(), (QStringList{"two", QStringLiteral("\u00c3\u00a9t\u00c3\u00a9")}));
#else
  // A line cut off inside a character ends in a replacement character; the next is untouched.
  EXPECT_EQ(AppendedStdout(),
            (QStringList{"one", "", " three", QStringLiteral("cut \ufffd"), "after"}));
  EXPECT_EQ(AppendedStderr(), (QStringList{"two", QString::fromUtf8("\xc3\xa9t\xc3\xa9")}));
#endif
  EXPECT_EQ(form().Label4->text(), QStringLiteral("Reference value 1e-3"));
}

// What the user may have done to a pane before the next simulator line arrives.
struct PaneEditCase {
  const char* what;
  bool appendFirst;  // a line was appended to the new pane first
  bool clearFirst;   // then Clear output was pressed
  std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;  // then the user pressed these
  const char* typed;                                            // and typed this in Memo1
  QStringList expected;  // Memo1's lines once "Hello" has arrived
};

TEST_F(PostedTextTest, EveryLineStartsALineOfItsOwnWhateverTheUserDidToThePane) {
  const std::pair<Qt::Key, Qt::KeyboardModifiers> selectAll{Qt::Key_A, Qt::ControlModifier};
  const std::pair<Qt::Key, Qt::KeyboardModifiers> deleteKey{Qt::Key_Delete, Qt::NoModifier};
  const std::pair<Qt::Key, Qt::KeyboardModifiers> returnKey{Qt::Key_Return, Qt::NoModifier};
  const std::vector<PaneEditCase> cases = {
      {"nothing done", false, false, {}, "", {"", "Hello"}},
      {"cleared", false, true, {}, "", {"Hello"}},
      {"cleared, then typed", false, true, {}, "abc", {"abc", "Hello"}},
      {"typed into the initial empty line", false, false, {}, "abc", {"abc", "Hello"}},
      {"cleared, then typed on a second line",
       false,
       true,
       {returnKey},
       "abc",
       {"", "abc", "Hello"}},
      {"everything deleted by hand", true, false, {selectAll, deleteKey}, "", {"Hello"}},
      {"everything deleted, then typed",
       true,
       false,
       {selectAll, deleteKey},
       "abc",
       {"abc", "Hello"}},
  };
  for (const PaneEditCase& c : cases) {
    OpenWindow();
    if (c.appendFirst) form().Memo1->AppendLine(QStringLiteral("before"));
    if (c.clearFirst) Press(form().Button15);
    for (const auto& [key, modifiers] : c.keys) QTest::keyClick(form().Memo1, key, modifiers);
    QTest::keyClicks(form().Memo1, QString::fromLatin1(c.typed));
    fx.add_print("Corvex_Command", "stdout Hello");
    CallCommand("print");
    EXPECT_EQ(StdoutLines(), c.expected) << c.what;
    // A direct append from the window's thread takes the same way.
    form().AppendToStdout("direct");
    EXPECT_EQ(StdoutLines(), c.expected + QStringList{"direct"}) << c.what;
  }
}

TEST_F(PostedTextTest, LinesPrintedDuringACallAreShownOnceTheCallHasReturned) {
  fx.add_print("Corvex_Command", "stdout first");
  fx.add_print("Corvex_Command", "stdout second");
  fx.add_exit("Corvex_Command", 0, false, false);
  fx.add_return("Corvex_Command", 1);
  {
    const int result = binding::Command("run");
    EXPECT_TRUE(form().Memo1->Lines() == QStringList{QString()});  // nothing shown yet
    binding::DetachOnFailure(result);
  }
  // The detach is reported directly, so it runs before the posted lines are shown.
  form().AppendToStdout("direct");
  EXPECT_TRUE(RunUntil([&] { return form().Memo1->LineCount() == 4; }));
  EXPECT_EQ(AppendedStdout(), (QStringList{"direct", "first", "second"}));
  EXPECT_EQ(AppendedStderr(), QStringList{"DError: corvex.dll detached"});
}

TEST_F(PostedTextTest, EightThreadsLinesAllArriveEachInItsOwnOrder) {
  constexpr int kThreads = 8, kLines = 5000;
  fx.flood(kThreads, kLines, 40);
  ASSERT_TRUE(RunUntil([&] { return form().Memo1->LineCount() == kThreads * kLines + 1; }));
  fx.join_threads();
  form().DrainPostedTexts();
  EXPECT_EQ(cxfixture::CheckFlood(Texts(AppendedStdout()), kThreads, kLines), "");
  EXPECT_EQ(form().Memo1->LineCount(), kThreads * kLines + 1);  // nothing doubled
}

TEST_F(PostedTextTest, ADirectAppendLandsAfterEveryLineShownBeforeIt) {
  constexpr int kLines = 200000;           // more than one slice takes
  form().Memo1->SetLineLimit(kLines + 2);  // the pane holds every line of this flood
  fx.flood(1, kLines, 60);
  fx.join_threads();
  form().DrainPostedTexts();
  const int shownBefore = form().Memo1->LineCount() - 1;
  ASSERT_GT(shownBefore, 0);
  ASSERT_LT(shownBefore, kLines) << "the slice took everything; the test shows nothing";
  form().AppendToStdout("direct");
  ASSERT_TRUE(RunUntil([&] { return form().Memo1->LineCount() == kLines + 2; }, kWholeRunMs));
  QStringList lines = AppendedStdout();
  EXPECT_EQ(lines.indexOf(QStringLiteral("direct")), shownBefore);
  lines.removeAt(shownBefore);
  EXPECT_EQ(cxfixture::CheckFlood(Texts(lines), 1, kLines), "");
}

// The flood hold: a library thread that posts while more than a megabyte of lines waits for the
// window is held back until the window drains some, and goes on by itself when the window drains
// nothing (it may be inside a call that waits for that thread); the window's own thread is never
// held, as nothing could drain meanwhile. No line is lost or doubled either way.
struct HoldCase {
  const char* name;
  bool fromLibraryThread;  // else printed on the window's thread, as during a call made there
  bool windowDrains;       // the window runs its event loop while the lines come
  bool held;
};

class FloodHoldTest : public PostedTextTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(FloodHoldTest, ALibraryThreadIsHeldWithinItsLimitAndNoLineIsLost) {
  const HoldCase& c = GetParam();
  constexpr int kLines = 100000, kLineLength = 60;
  constexpr std::int64_t kBound = 1 << 20;  // what may wait before a poster is held
  form().Memo1->SetLineLimit(kLines + 2);   // the pane holds every line
  const std::uint64_t holdsBefore = form().FloodHolds();
  std::int64_t most = 0;
  if (c.fromLibraryThread) {
    fx.flood(1, kLines, kLineLength);
    if (c.windowDrains) {
      // The window drains nothing until more than the bound waits, so that the poster meets
      // the bound however much faster than it the window would drain.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (form().WaitingLineBytes() <= kBound && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      most = form().WaitingLineBytes();
      ASSERT_GT(most, kBound) << "the flood never got ahead of a window that drained nothing";
      ASSERT_TRUE(RunUntil(
          [&] {
            most = std::max(most, form().WaitingLineBytes());
            return form().Memo1->LineCount() == kLines + 1;
          },
          kWholeRunMs));
    }
    fx.join_threads();  // a window that drains nothing must not keep the thread for good
  } else {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "stdout 0:" + std::to_string(i) + ' ';
      line.resize(kLineLength, 'x');
      binding::PrintCallback(line.data(), 0, nullptr);
    }
  }
  most = std::max(most, form().WaitingLineBytes());
  EXPECT_EQ(form().FloodHolds() > holdsBefore, c.held);
  if (c.windowDrains) {
    // Held near the bound; a thread let through while one slice ran adds a little more.
    EXPECT_LT(most, 3 * kBound);
  } else {
    EXPECT_GT(most, 4 * kBound);  // every line waits: the poster went on past the bound
  }
  EXPECT_EQ(cxfixture::CheckFlood(Texts(AppendedStdout()), 1, kLines), "");
  EXPECT_EQ(form().WaitingLineBytes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FloodHoldTest,
    ::testing::Values(HoldCase{"LibraryThreadWhileTheWindowDrains", true, true, true},
                      HoldCase{"LibraryThreadWhileTheWindowIsBusy", true, false, true},
                      HoldCase{"TheWindowsOwnThread", false, false, false}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(PostedTextTest, BackgroundIndicatorChangesOnTheWindowsThreadInOrder) {
  fx.add_background("thread", false);
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  EXPECT_EQ(TForm1::PanelColour(form().Panel2), binding::kColourGreen);  // not applied yet
  form().DrainPostedTexts();
  EXPECT_EQ(TForm1::PanelColour(form().Panel2), binding::kColourRed);

  fx.add_background("thread", true);
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  form().DrainPostedTexts();
  EXPECT_EQ(TForm1::PanelColour(form().Panel2), binding::kColourGreen);
}

TEST_F(PostedTextTest, ADirectChangeIsNotOverwrittenByAnOlderOneStillQueued) {
  // Red asked for on the library's thread waits in the queue; green asked for later, during a
  // call on the window's thread, is shown at once and stays.
  fx.add_background("thread", false);
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  fx.add_background("Corvex_Command", true);
  CallCommand("bg_halt");
  EXPECT_EQ(TForm1::PanelColour(form().Panel2), binding::kColourGreen);
  form().DrainPostedTexts();
  EXPECT_EQ(TForm1::PanelColour(form().Panel2), binding::kColourGreen);
  // A change asked for after that one is shown in turn.
  fx.add_background("thread", false);
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  form().DrainPostedTexts();
  EXPECT_EQ(TForm1::PanelColour(form().Panel2), binding::kColourRed);

  // A status text waits in the queue; a later one that cannot be posted shows "Error" at once,
  // and the older text does not replace it.
  fx.add_status("thread", "older status");
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  form().Messages().SetOpen(false);
  fx.add_status("Corvex_Command", "lost");
  CallCommand("status");
  form().Messages().SetOpen(true);
  EXPECT_EQ(form().Label3->text(), QStringLiteral("Error"));
  form().DrainPostedTexts();
  EXPECT_EQ(form().Label3->text(), QStringLiteral("Error"));
  fx.add_status("thread", "newer status");
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  form().DrainPostedTexts();
  EXPECT_EQ(form().Label3->text(), QStringLiteral("newer status"));
}

TEST_F(PostedTextTest, ImmediateDetachFromTheLibrarysThreadIsReportedAndReleased) {
  fx.add_print("thread", "stderr last words");
  fx.add_exit("thread", 0, true, false);
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  EXPECT_FALSE(binding::LibraryAttached.load());
  EXPECT_TRUE(RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }));
  EXPECT_EQ(AppendedStderr(), (QStringList{"last words", "DError: corvex.dll detached"}));
}

}  // namespace
