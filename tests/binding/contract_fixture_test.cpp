// The contract checker at the binding's own hooks (the callbacks and the one call helper), with
// the fixture library attached and its modes armed: each breaks its rule, the sound mode none.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "binding/attachment.h"
#include "binding/contract_checker.h"
#include "binding/window_port.h"
#include "fixture_client.h"
#include "fixture_paths.h"
#include "recording_window.h"

namespace {

namespace contract = binding::contract;
using binding::EntryPoint;

// Each test starts from a detached binding with no rules broken. The window is set before the
// library attaches, and the checker's tallies are cleared both before and after, because they are
// shared by the whole program and would otherwise leak into the next test.
class ContractFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binding::ResetAttachmentForTest();
    binding::SetMainWindow(&window);
    contract::Enable();
    contract::Program().ResetForTest();
    ASSERT_EQ(binding::AttachLibrary(CX_FIXTURE_PATH), binding::AttachOutcome::Attached);
    ASSERT_TRUE(fx.BindLoaded(CX_FIXTURE_PATH)) << fx.missing;
    fx.reset();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, so the library may not be
    // loaded here.
    if (cxfixture::IsLoaded(CX_FIXTURE_PATH)) fx.reset();
    binding::ResetAttachmentForTest();
    // The window is a member of this test object and dies with it, so the binding must not keep
    // the pointer.
    binding::SetMainWindow(nullptr);
    contract::Program().ResetForTest();
  }

  // The rules broken so far, by name, separated by blanks.
  static std::string Broken() {
    std::string names;
    for (const contract::ContractChecker::Tally& tally : contract::Program().Tallies()) {
      // The blank goes before each name but the first, so two broken rules read "a b" with none
      // trailing.
      if (!names.empty()) names += ' ';
      names += contract::RuleName(tally.rule);
    }
    return names;
  }

  RecordingWindow window;
  cxfixture::Client fx;
};

// What the bench does with the armed fixture.
void BackgroundRun(cxfixture::Client& fx) {
  binding::Command("bg_run");
  // The run's callbacks come on the library's own thread; joining it first means the tallies are
  // complete when the test reads them.
  fx.join_threads();
}
void GetPlotsAndVectors(cxfixture::Client&) {
  char plot[] = "tran1";
  binding::Call<EntryPoint::Corvex_AllPlots>();
  binding::Call<EntryPoint::Corvex_AllVecs>(plot);
}
void GetVector(cxfixture::Client&) {
  char name[] = "tran1.v(2)";
  binding::Call<EntryPoint::cxGet_Vec_Info>(name);
}

// One row of the table: the mode to arm, the action that drives the library through the matching
// hook, and the expected result of Broken().
struct ModeCase {
  const char* mode;
  std::function<void(cxfixture::Client&)> act;
  const char* broken;
};
// GoogleTest finds this by argument-dependent lookup and prints the mode in its messages instead
// of the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }

class ModeTest : public ContractFixtureTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, BreaksItsRuleAlone) {
  binding::Command(std::string("fixture_mode ") + GetParam().mode);
  GetParam().act(fx);
  // The whole list is compared, so a second rule broken alongside the expected one fails the case
  // too.
  EXPECT_EQ(Broken(), GetParam().broken) << contract::Program().Summary();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(ModeCase{"sound", BackgroundRun, ""},
                      ModeCase{"sound", GetPlotsAndVectors, ""}, ModeCase{"sound", GetVector, ""},
                      ModeCase{"value-names", BackgroundRun, "value-names"},
                      ModeCase{"background-thread", BackgroundRun, "background-thread"},
                      ModeCase{"string-list", GetPlotsAndVectors, "string-list"},
                      ModeCase{"vector-length", GetVector, "vector-length"}),
    [](const auto& testInfo) {
      // GoogleTest takes only letters, digits and underscores in these names and wants them
      // unique. Dropping the hyphens meets the first demand and the index the second:
      // "value-names" at index 3 becomes "valuenames3", and the three sound cases end in 0, 1 and
      // 2.
      std::string name;
      for (const char* c = testInfo.param.mode; *c != '\0'; ++c) {
        if (*c != '-') name += *c;
      }
      return name + std::to_string(testInfo.index);
    });

TEST_F(ContractFixtureTest, TheFirstBreachReachesTheErrorPaneFromTheLibrarysThread) {
  binding::Command("fixture_mode point-index");
  BackgroundRun(fx);
  const std::vector<RecordingWindow::Posted> posted = window.Snapshot();
  int reports = 0;
  for (const RecordingWindow::Posted& text : posted) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (text.text.rfind("DWarning: contract ", 0) != 0) continue;
    ++reports;
    EXPECT_EQ(text.messageNumber, binding::UM_ERRPRINT);
    EXPECT_EQ(text.text,
              "DWarning: contract point-index broken by DataCallback: pointIndex 101 where 100 "
              "was due");
  }
  // Without this count the test would pass when nothing was reported, as the checks in the loop
  // would never run.
  EXPECT_EQ(reports, 1);
}

}  // namespace
