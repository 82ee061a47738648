// The contract checks in the real window: each fixture mode that breaks a rule is caught under
// the rule's name in the standard-error pane, once, and the sound run and the checks turned off
// show nothing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <functional>
#include <vector>

#include "bench_harness.h"
#include "binding/contract_checker.h"

namespace {

namespace contract = binding::contract;

// Drives the bench window with the fixture library in a chosen mode, then reads both the error
// pane and the checker's own counts. A test attaches, sends a fixture_mode command, presses the
// buttons that cause callbacks and only then collects the lines. The checker is reached through
// contract::Program(), so it outlives a single test: set-up switches it on and empties it, and
// tear-down empties it again. That also lets one test call Disable() without affecting the next.
class ContractWindowTest : public BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    contract::Enable();
    contract::Program().ResetForTest();
  }
  void TearDown() override {
    contract::Program().ResetForTest();
    BenchTest::TearDown();
  }

  // Arms the mode, starts the canned background run and waits for its thread to end.
  void RunMode(const std::string& mode) {
    // The mode has to be sent before the press, because the run started by Button12 is what acts
    // it out. Joining comes last so that no callback of that run is still under way when the
    // caller reads the pane.
    EnterCommand(QString::fromStdString("fixture_mode " + mode));
    Press(form().Button12);
    fx.join_threads();
  }

  // Processes events until done() holds; false when it still does not after a generous time.
  static bool WaitFor(const std::function<bool()>& done) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // processing an event. The loop must pump events itself, since it occupies the thread that
    // would otherwise deliver them.
    while (!done()) {
      if (elapsed.elapsed() > 30000) return false;
      QCoreApplication::processEvents();
      QThread::msleep(5);
    }
    return true;
  }

  // The contract lines of the standard-error pane.
  QStringList ContractLines() {
    // filter() keeps lines that contain the text anywhere, so the tests check separately that a
    // line starts with it.
    return StderrLines().filter(QStringLiteral("DWarning: contract "));
  }
};

struct ModeCase {
  const char* mode;
  const char* rule;
};

// GoogleTest finds this by the argument's type; without it a failing case would be printed as the
// raw bytes of two pointers.
void PrintTo(const ModeCase& mode, std::ostream* os) { *os << mode.mode; }

class ModeTest : public ContractWindowTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, TheRuleIsNamedOnceInTheErrorPane) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  RunMode(GetParam().mode);
  const QStringList lines = ContractLines();
  // Fatal, because lines[0] is read next. No line means the breach was missed, two mean it was
  // repeated or a second rule was broken as well.
  ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
  // Including " broken by " makes the rule name match as a whole, so a longer name with the same
  // beginning does not pass.
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("DWarning: contract ") +
                                  QLatin1String(GetParam().rule) + QStringLiteral(" broken by ")))
      << lines[0].toStdString();
  // The pane shows only text; the tallies confirm that the checker itself recorded this one rule
  // and no other.
  const std::vector<contract::ContractChecker::Tally> tallies = contract::Program().Tallies();
  ASSERT_EQ(tallies.size(), 1u);
  EXPECT_STREQ(contract::RuleName(tallies[0].rule), GetParam().rule);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(
        ModeCase{"plot-described", "plot-described"}, ModeCase{"value-count", "value-count"},
        ModeCase{"value-names", "value-names"}, ModeCase{"one-scale", "one-scale"},
        ModeCase{"point-index", "point-index"}, ModeCase{"background-order", "background-order"},
        ModeCase{"background-thread", "background-thread"},
        ModeCase{"stream-prefix", "stream-prefix"}, ModeCase{"valid-text", "valid-text"},
        ModeCase{"text-length", "text-length"}, ModeCase{"callback-id", "callback-id"},
        ModeCase{"after-unload-now", "after-unload-now"}, ModeCase{"plot-record", "plot-record"},
        ModeCase{"step-record", "step-record"}),
    [](const auto& instance) {
      // Test names may not contain hyphens, so "plot-described" becomes "plotdescribed". Two modes
      // that differ only in hyphens would clash.
      std::string name;
      for (const char* c = instance.param.mode; *c != '\0'; ++c) {
        if (*c != '-') name += *c;
      }
      return name;
    });

TEST_F(ContractWindowTest, TheBrowsersListsAndVectorRecordAreChecked) {
  const struct {
    const char* mode;
    std::vector<QPushButton * TForm1::*> buttons;  // Get plots, Get vecs, GetVec
  } cases[] = {
      {"string-list", {&TForm1::Button9}},
      {"vector-length", {&TForm1::Button9, &TForm1::Button8, &TForm1::Button4}},
      {"sound", {&TForm1::Button9, &TForm1::Button8, &TForm1::Button4}},
  };
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The fixture stays attached for all three rounds, so the counts and the error pane are
    // emptied each time; otherwise the line from string-list would still be there and
    // vector-length would find two.
    contract::Program().ResetForTest();
    form().Memo2->ClearLines();
    EnterCommand(QStringLiteral("fixture_mode ") + QLatin1String(c.mode));
    for (QPushButton* TForm1::*button : c.buttons) Press(form().*button);
    const QStringList lines = ContractLines();
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string(c.mode) == "sound") {
      EXPECT_EQ(lines, QStringList());
      // The label reads "length" at first, so 300 shows that the vector really was fetched and the
      // silence is not that of a round that did nothing.
      EXPECT_EQ(form().Label5->text(), QStringLiteral("300"));
    } else {
      ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
      EXPECT_TRUE(lines[0].startsWith(QStringLiteral("DWarning: contract ") +
                                      QLatin1String(c.mode) + QStringLiteral(" broken by ")))
          << lines[0].toStdString();
    }
  }
}

TEST_F(ContractWindowTest, ACallbackWhileTheLibraryIsReleasedIsNamed) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  EnterCommand(QStringLiteral("fixture_mode after-release"));
  Press(form().Button5);
  // The test waits for the library to leave the process instead of relying on the press of Detach
  // having finished the release, and only then reads the pane.
  ASSERT_TRUE(WaitFor([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }));
  EXPECT_EQ(ContractLines(),
            QStringList{QStringLiteral("DWarning: contract after-release broken by PrintCallback: "
                                       "called after the library was released")});
}

TEST_F(ContractWindowTest, ASoundRunBreaksNothing) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  RunMode("sound");
  // Detaching belongs to the sound run, so callbacks made during the release are covered too.
  Press(form().Button5);
  EXPECT_EQ(ContractLines(), QStringList());
  EXPECT_EQ(contract::Program().BreachCount(), 0);
  EXPECT_TRUE(AppendedStdout().contains(QStringLiteral("300 points")));
}

TEST_F(ContractWindowTest, ChecksOffShowNothing) {
  // Has to follow SetUp, which switches the checks on, and precede the attach, so that the whole
  // session runs unchecked.
  contract::Disable();
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  RunMode("stream-prefix");
  EXPECT_EQ(ContractLines(), QStringList());
  EXPECT_EQ(contract::Program().BreachCount(), 0);
  // Shows that the mode was really played: the line that a sound run puts in the output pane
  // arrives in the error pane here, and still no breach is counted.
  EXPECT_TRUE(AppendedStderr().contains(QStringLiteral("300 points")));
}

}  // namespace
