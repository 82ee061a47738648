/*
 * Calls the library's callbacks by hand and checks what they do to the window, the attachment
 * flags and the values they hand back. The window tests share a fixture that installs a
 * RecordingWindow as the main window. Texts sent from a callback show up either in its snapshot of
 * posted messages or, for an exit on the window's own thread, in its direct list. The source and
 * sync callbacks need no window and are checked against tables of times.
 */
#include "binding/callbacks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "binding/attachment.h"
#include "binding/window_port.h"
#include "recording_window.h"

namespace {

using binding::UM_ERRPRINT;
using binding::UM_PRINT;
using binding::UM_REFPRINT;

// The main window and the attachment flags live outside the fixture, so they are reset on both
// sides of each test and no test sees what another left.
class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binding::ResetAttachmentForTest();
    binding::SetMainWindow(&window);
  }
  void TearDown() override {
    // Unset while window is still alive: the fixture's members are destroyed after TearDown.
    binding::SetMainWindow(nullptr);
    binding::ResetAttachmentForTest();
  }
  RecordingWindow window;
};

struct LineCase {
  const char* line;
  unsigned messageNumber;
  const char* text;
};

// The stream name ends at the first blank, and just that one blank is dropped. A name beginning
// with "stdout" in lower case goes to UM_PRINT; other lines go to UM_ERRPRINT, or to UM_REFPRINT
// when "Reference value" occurs anywhere in them, in that exact case.
TEST_F(CallbacksTest, OutputLinesGoToTheirPaneWithoutTheStreamName) {
  const LineCase cases[] = {
      {"stdout Hello world", UM_PRINT, "Hello world"},
      {"stderr Error: no such vector", UM_ERRPRINT, "Error: no such vector"},
      {"stderr Reference value 1", UM_REFPRINT, "Reference value 1"},
      {"stdout Reference value 5", UM_PRINT, "Reference value 5"},
      {"STDOUT x", UM_ERRPRINT, "x"},
      {"info x", UM_ERRPRINT, "x"},
      {"stdout  indented", UM_PRINT, " indented"},
      {"stderr ", UM_ERRPRINT, ""},
      {"stderr reference value 3", UM_ERRPRINT, "reference value 3"},
      {"stdoutx y", UM_PRINT, "y"},
      {"stderr a Reference valueb", UM_REFPRINT, "a Reference valueb"},
      // No blank: there is no stream name to drop, so the whole line is shown.
      {"stderr", UM_ERRPRINT, "stderr"},
      {"", UM_ERRPRINT, ""},
  };
  for (const LineCase& c : cases) {
    // The buffer is gone before the snapshot is compared, so the posted text has to be a copy.
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%s", c.line);
    EXPECT_EQ(binding::PrintCallback(buffer, 7, &window), 0);
  }
  const auto posted = window.Snapshot();
  // Stops here on a mismatch, because the loop below indexes cases by the position of the posted
  // message.
  ASSERT_EQ(posted.size(), std::size(cases));
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(posted[i].messageNumber, cases[i].messageNumber);
    EXPECT_EQ(posted[i].text, cases[i].text);
  }
}

TEST_F(CallbacksTest, NullLineIsIgnored) {
  EXPECT_EQ(binding::PrintCallback(nullptr, 0, &window), 0);
  EXPECT_TRUE(window.Snapshot().empty());
}

TEST_F(CallbacksTest, StatusTextsArePostedWholeAndAFailedPostShowsError) {
  char first[] = "  --ready--  ";
  char second[] = "tran 50%";
  EXPECT_EQ(binding::StatusCallback(first, 0, nullptr), 0);
  EXPECT_EQ(binding::StatusCallback(second, 0, nullptr), 0);
  // From here on the window refuses posts. The third text is missing from the snapshot, counts as
  // one status error, and the callback still returns 0.
  window.accepting = false;
  EXPECT_EQ(binding::StatusCallback(second, 0, nullptr), 0);
  const auto posted = window.Snapshot();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].messageNumber, binding::UM_STATPRINT);
  EXPECT_EQ(posted[0].text, "  --ready--  ");
  EXPECT_EQ(posted[1].text, "tran 50%");
  EXPECT_EQ(window.statusErrors, 1);
}

TEST_F(CallbacksTest, BackgroundStateColoursPanelTwo) {
  // The flag says "not running": false, a run going on, gives red, and true gives green.
  binding::BackgroundStateCallback(false, 0, nullptr);
  binding::BackgroundStateCallback(true, 0, nullptr);
  ASSERT_EQ(window.panelColours.size(), 2u);
  EXPECT_EQ(window.panelColours[0], binding::kColourRed);
  EXPECT_EQ(window.panelColours[1], binding::kColourGreen);
}

TEST_F(CallbacksTest, ExitRequestWithoutUnloadOnlySetsTheFlags) {
  const struct { bool asNote; } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    // Cleared in each pass, so that the second pass also proves that the callback sets it.
    binding::UnloadRequested.store(false);
    binding::ExitCallback(0, false, c.asNote, 0);
    EXPECT_TRUE(binding::UnloadRequested.load());
    EXPECT_EQ(binding::DetachAsNote.load(), c.asNote);
  }
  EXPECT_TRUE(window.direct.empty());
  EXPECT_TRUE(window.Snapshot().empty());
}

TEST_F(CallbacksTest, ImmediateExitDetachesAndReportsOnTheWindowThread) {
  binding::LibraryAttached.store(true);
  // With the second argument true the callback detaches itself, so no unload is left requested. As
  // asNote is false, the line goes out as an error.
  binding::ExitCallback(0, true, false, 0);
  EXPECT_FALSE(binding::LibraryAttached.load());
  EXPECT_FALSE(binding::UnloadRequested.load());
  ASSERT_EQ(window.direct.size(), 1u);
  EXPECT_EQ(window.direct[0].messageNumber, UM_ERRPRINT);
  EXPECT_EQ(window.direct[0].text, "DError: corvex.dll detached");
}

TEST_F(CallbacksTest, ImmediateExitOffTheWindowThreadPostsItsLine) {
  binding::LibraryAttached.store(true);
  // join also makes the other thread's effects visible to the checks below.
  std::thread([] { binding::ExitCallback(0, true, true, 0); }).join();
  EXPECT_FALSE(binding::LibraryAttached.load());
  EXPECT_TRUE(window.direct.empty());
  const auto posted = window.Snapshot();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].messageNumber, UM_PRINT);
  EXPECT_EQ(posted[0].text, "DNote: corvex.dll detached");
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both sources switch strictly after their limit: the voltage after 0.005, the current after
// 0.002. The nextafter rows are the smallest times beyond each limit. NaN compares false with
// every number, so it never counts as past one.
TEST(SourceCallbacks, AnswerByTimeWithNotANumberCountingAsBefore) {
  const struct {
    double time;
    double voltage;
    double current;
  } cases[] = {
      {0.0, 3.5, 0.0028},
      {0.002, 3.5, 0.0028},
      {0.0021, 3.5, 0.0017},
      {0.005, 3.5, 0.0017},
      {0.00501, 4.5, 0.0017},
      {1.0, 4.5, 0.0017},
      {-1.0, 3.5, 0.0028},
      {kNaN, 3.5, 0.0028},
      {std::nextafter(0.005, 1.0), 4.5, 0.0017},
      {std::nextafter(0.002, 1.0), 3.5, 0.0017},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    // No row expects -99, so an output left unwritten would show.
    double voltage = -99.0, current = -99.0;
    EXPECT_EQ(binding::VoltageSourceCallback(&voltage, c.time, nullptr, 0), 0);
    EXPECT_EQ(binding::CurrentSourceCallback(&current, c.time, nullptr, 0), 0);
    EXPECT_EQ(voltage, c.voltage);
    EXPECT_EQ(current, c.current);
  }
}

TEST(SyncCallbackTest, ShortensOnlyAStepThatWouldPassTwoMilliseconds) {
  const struct {
    double time;
    double step;
    double expected;
  } cases[] = {
      {0.001, 0.0015, 0.002 - 0.001},
      {0.001, 0.0005, 0.0005},
      {0.0015, 0.0005, 0.0005},  // lands exactly on 0.002: left alone
      {0.002, 0.5, 0.5},
      {0.003, 0.5, 0.5},
      {0.0, 1.0, 0.002},
      {kNaN, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    double step = c.step;
    EXPECT_EQ(binding::SyncCallback(c.time, &step, 0.0, 0), 0);
    EXPECT_EQ(step, c.expected);
  }
  double nanStep = kNaN;
  binding::SyncCallback(0.001, &nanStep, 0.0, 0);
  // NaN is not equal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(nanStep));
}

}  // namespace
