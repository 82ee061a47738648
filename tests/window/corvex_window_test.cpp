// The loader threads, Detach and Quit with the bundled simulator, through the real window.
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <fstream>
#include <string>

#include "binding/contract_checker.h"
#include "test_files.h"
#include "window_harness.h"

namespace {

// A clipper whose transient would take seconds: ten million points.
constexpr char kLongRun[] =
    "Long diode clipper run\n"
    "V1 in 0 SIN(0 5 1k)\n"
    "R1 in out 1k\n"
    "D1 out 0 dclip\n"
    "D2 0 out dclip\n"
    ".model dclip D(IS=1e-14 N=1.05 RS=2)\n"
    ".tran 1u 10\n"
    ".end\n";
constexpr int kLongRunPoints = 10'000'001;

// Whether the bundled library is mapped into this process.
bool CorvexMapped() {
  const std::string library =
      QFileInfo(QStringLiteral(CORVEX_LIBRARY_PATH)).canonicalFilePath().toStdString();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(library) != std::string::npos) return true;
  }
  return false;
}

class CorvexWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    dialogs.AnswerNextFile(QStringLiteral(CORVEX_LIBRARY_PATH));
    Press(form().Button1);
    ASSERT_EQ(binding::CurrentAttachment(), binding::AttachmentState::Attached);
  }

  // Loads the long run with Load file and starts it in the background.
  void StartLongBackgroundRun() {
    dialogs.AnswerNextFile(QString::fromStdString(files.Write("long.cir", kLongRun)));
    Press(form().Button10);
    Press(form().Button12);
    ASSERT_TRUE(
        RunUntil([&] { return TForm1::PanelColour(form().Panel2) == binding::kColourRed; }));
  }

  netlist_test::ScratchDir files;
};

TEST_F(CorvexWindowTest, LoadThreadRunsTheClipperExampleAndItsQuitDetachesNothing) {
  dialogs.AnswerNextFile(QStringLiteral(CX_EXAMPLES_DIR "/diode_clipper.cir"));
  Press(form().Button18);
  // The example's control section runs, prints and quits, all on the worker.
  ASSERT_TRUE(RunUntil([&] {
    return StdoutLines().contains(QStringLiteral("clipper done")) &&
           !binding::Simulator().CallInside();
  }));
  ASSERT_TRUE(
      RunUntil([&] { return TForm1::PanelColour(form().Panel2) == binding::kColourGreen; }));
  // Its quit asked for an unload at the next result of 1; the worker's 1 carries out nothing.
  EXPECT_EQ(binding::CurrentAttachment(), binding::AttachmentState::AttachedUnloadPending);
  EXPECT_TRUE(CorvexMapped());
}

TEST_F(CorvexWindowTest, DetachDuringALongBackgroundRunHaltsItAndReleasesTheLibrary) {
  StartLongBackgroundRun();
  Press(form().Button5);
  EXPECT_EQ(binding::CurrentAttachment(), binding::AttachmentState::Detached);
  EXPECT_TRUE(AppendedStdout().contains(QStringLiteral("DNote: corvex.dll detached")));
  // The run halted before the release; the run's thread may still be on its way out of the
  // library's code when its run flag turns false, so the release follows a moment later.
  EXPECT_TRUE(RunUntil([] { return !CorvexMapped(); }));
  EXPECT_EQ(StdoutLines().filter(QStringLiteral(": halted at time ")).size(), 1);
}

TEST_F(CorvexWindowTest, QuitDuringALongBackgroundRunClosesTheWindowAtOnce) {
  StartLongBackgroundRun();
  QElapsedTimer clock;
  clock.start();
  Press(form().Button3);
  const qint64 elapsedMs = clock.elapsed();
  EXPECT_FALSE(form().isVisible());
  RecordProperty("QuitMs", static_cast<int>(elapsedMs));
  // Halted long before its end; the library stays attached, as Quit leaves it.
  VectorData* time = binding::Call<binding::EntryPoint::cxGet_Vec_Info>(const_cast<char*>("time"))
                         .value_or(nullptr);
  ASSERT_NE(time, nullptr);
  EXPECT_LT(time->length, kLongRunPoints);
}

// The contract checks on from before the attach.
class CheckedCorvexWindowTest : public CorvexWindowTest {
 protected:
  void SetUp() override {
    binding::contract::Enable();
    binding::contract::Program().ResetForTest();
    CorvexWindowTest::SetUp();
  }
  void TearDown() override {
    CorvexWindowTest::TearDown();
    binding::contract::Program().ResetForTest();
    binding::contract::Disable();
  }
};

TEST_F(CheckedCorvexWindowTest, QuitTypedDuringALongBackgroundRunHaltsItAndAttachesAnewAfter) {
  StartLongBackgroundRun();
  form().ComboBox3->setFocus();
  QTest::keyClicks(form().ComboBox3, QStringLiteral("quit"));
  QTest::keyClick(form().ComboBox3, Qt::Key_Return);
  EXPECT_EQ(binding::CurrentAttachment(), binding::AttachmentState::Detached);
  EXPECT_TRUE(AppendedStdout().contains(QStringLiteral("DNote: corvex.dll detached")));
  // Attached again at once: the attach waits for the release of the halted library and loads
  // it anew, at rest.
  dialogs.AnswerNextFile(QStringLiteral(CORVEX_LIBRARY_PATH));
  Press(form().Button1);
  ASSERT_EQ(binding::CurrentAttachment(), binding::AttachmentState::Attached);
  EXPECT_FALSE(binding::Call<binding::EntryPoint::Corvex_running>().value_or(true));
  EXPECT_EQ(StdoutLines().filter(QStringLiteral(": halted at time ")).size(), 1);
  EXPECT_EQ(AppendedStderr().filter(QStringLiteral("not released")), QStringList());
  EXPECT_EQ(binding::contract::Program().BreachCount(), 0);
}

}  // namespace
