// Source thread and Load thread against the fixture library, and what Detach, Quit and the
// title-bar close do while a worker is inside the library or the background run is on. A call
// that waits at the fixture's gate until the test opens it shows the timing.
#include <QFrame>

#include "bench_harness.h"
#include "binding/contract_checker.h"

namespace {

using Lines = std::vector<std::string>;

constexpr std::uint32_t kYellow = binding::kColourYellow;
const QString kDetachNote = QStringLiteral("DNote: corvex.dll detached");

class LoaderThreadsTest : public BenchTest {
 protected:
  void TearDown() override {
    // No worker may be left inside the library when the next test starts.
    if (cxfixture::IsLoaded(CX_FIXTURE_PATH)) fx.open_gate();
    EXPECT_TRUE(RunUntil([] { return !binding::Simulator().CallInside(); }));
    BenchTest::TearDown();
  }

  void StoreInputFile(const std::string& name) {
    form().SettingsFile->WriteString("Input", "File", name);
  }
  std::string StoredInputFile() const { return window().SettingsFile->ReadString("Input", "File"); }

  // Every recorded call of the export has returned, and there are count of them.
  bool Returned(const char* exportName, int count) const {
    if (fx.count_calls(exportName) != count) return false;
    for (int i = 0, n = fx.call_count(); i < n; ++i) {
      if (std::string(fx.call_name(i)) == exportName && !fx.call_returned(i)) return false;
    }
    return true;
  }
  bool WorkersDone(const char* exportName, int count) const {
    return Returned(exportName, count) && !binding::Simulator().CallInside();
  }

  // Presses Source thread with the next Corvex_Command held at the gate, and waits until it is.
  void StartHeldSourceWorker() {
    fx.next_script("Corvex_Command");
    fx.add_block("Corvex_Command");
    const int before = fx.gate_arrivals();
    Press(form().Button17);
    ASSERT_TRUE(RunUntil([&] { return fx.gate_arrivals() > before; }));
  }

  bool WindowClosed() { return !form().isVisible(); }

  netlist_test::ScratchDir files;
};

TEST_F(LoaderThreadsTest, SourceThreadSendsWhatSourceFileSendsFromAWorker) {
  AttachAndReset();
  for (const char* stored : {"", "\"/nets/a b.cir\""}) {
    SCOPED_TRACE(stored);
    fx.reset();
    StoreInputFile(stored);
    Press(form().Button2);   // Source file
    Press(form().Button26);  // the hidden duplicate of Source thread
    ASSERT_TRUE(RunUntil([&] { return WorkersDone("Corvex_Command", 2); }));
    const std::vector<std::string> sent = ArgsOf("Corvex_Command");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]);
    EXPECT_EQ(sent[1], std::string("source ") + stored);
    EXPECT_TRUE(fx.call_thread_is_main(0));
    EXPECT_FALSE(fx.call_thread_is_main(1));
  }
  EXPECT_EQ(dialogs.fileDialogs.size(), 1u);  // only the attach's
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

TEST_F(LoaderThreadsTest, LoadThreadHandsOverWhatLoadFileWouldAndNoLineIsRefused) {
  AttachAndReset();
  const std::string plain = files.Write("plain.cir", "\xEF\xBB\xBFtitle\r\nR1 1 0 1k\n\n  .end  ");
  dialogs.AnswerNextFile(QString::fromStdString(plain));
  Press(form().Button10);  // Load file
  dialogs.AnswerNextFile(QString::fromStdString(plain));
  Press(form().Button27);  // the hidden duplicate of Load thread
  ASSERT_TRUE(RunUntil([&] { return WorkersDone("Corvex_Circ", 2); }));
  const std::vector<Lines> handed = CircCalls();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1], handed[0]);
  EXPECT_EQ(handed[1], (Lines{"title", "R1 1 0 1k", "", "  .end  "}));
  const std::vector<std::string> commands = ArgsOf("Corvex_Command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], commands[0]);  // the source path, on the window's thread
  EXPECT_EQ(StoredInputFile(), plain);

  // A run line in a .control section refuses nothing here.
  fx.reset();
  const std::string control = files.Write("control.cir", "t\n.control\nrun\n.endc\n.end\n");
  dialogs.AnswerNextFile(QString::fromStdString(control));
  Press(form().Button18);
  ASSERT_TRUE(RunUntil([&] { return WorkersDone("Corvex_Circ", 1); }));
  EXPECT_EQ(CircCalls(), (std::vector<Lines>{{"t", ".control", "run", ".endc", ".end"}}));
  EXPECT_FALSE(fx.call_thread_is_main(fx.find_call("Corvex_Circ", 0)));
  EXPECT_TRUE(fx.call_thread_is_main(fx.find_call("Corvex_Command", 0)));
  EXPECT_EQ(StoredInputFile(), control);
  // Both warnings of the byte-order mark, one per load; nothing else.
  EXPECT_EQ(AppendedStderr().size(), 2);
}

TEST_F(LoaderThreadsTest, LoadThreadWithAnUnreadableFileStartsNoWorkerAndKeepsTheEntry) {
  AttachAndReset();
  StoreInputFile("/nets/previous.cir");
  const std::string missing = files.PathOf("missing.cir");
  dialogs.AnswerNextFile(QString::fromStdString(missing));
  Press(form().Button18);
  ASSERT_EQ(dialogs.errorBoxes.size(), 1);
  EXPECT_TRUE(dialogs.errorBoxes[0].contains(QString::fromStdString(missing)));
  EXPECT_EQ(fx.CallNames(), std::vector<std::string>{"Corvex_Command"});  // the source path
  EXPECT_EQ(StoredInputFile(), "/nets/previous.cir");
  EXPECT_FALSE(binding::Simulator().CallInside());
}

TEST_F(LoaderThreadsTest, TwoQuickPressesStartTwoWorkersEachWithItsOwnCommand) {
  AttachAndReset();
  StoreInputFile("first.cir");
  ASSERT_NO_FATAL_FAILURE(StartHeldSourceWorker());
  StoreInputFile("second.cir");
  ASSERT_NO_FATAL_FAILURE(StartHeldSourceWorker());
  EXPECT_EQ(fx.blocked_count(), 2);
  fx.open_gate();
  ASSERT_TRUE(RunUntil([&] { return WorkersDone("Corvex_Command", 2); }));
  std::vector<std::string> sent = ArgsOf("Corvex_Command");
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"source first.cir", "source second.cir"}));
}

TEST_F(LoaderThreadsTest, Panel2IsYellowForTheCallAndGreenAfterItWhileTheWindowAnswers) {
  AttachAndReset();
  PaintWatch panel2(form().Panel2);
  fx.next_script("Corvex_Command");
  fx.add_print("Corvex_Command", "stdout from inside the worker's call");
  fx.add_block("Corvex_Command");
  fx.add_background("Corvex_Command", false);  // the background state turns Panel2 red
  fx.set_result("Corvex_Command", 1);          // a worker's 1 detaches nothing
  fx.add_exit("Corvex_Command", 0, false, true);
  Press(form().Button17);
  // The window shows what the worker's call prints while the call still runs.
  ASSERT_TRUE(RunUntil(
      [&] { return StdoutLines().contains(QStringLiteral("from inside the worker's call")); }));
  EXPECT_EQ(fx.blocked_count(), 1);
  EXPECT_EQ(TForm1::PanelColour(form().Panel2), kYellow);
  fx.open_gate();
  ASSERT_TRUE(RunUntil([&] {
    return WorkersDone("Corvex_Command", 1) && TForm1::PanelColour(form().Panel2) == kGreen;
  }));
  form().DrainPostedTexts();
  EXPECT_EQ(panel2.Colours(), (std::vector<std::uint32_t>{kYellow, kRed, kGreen}));
  EXPECT_EQ(fx.call_result(0), 1);
  EXPECT_EQ(AttachmentState(), "Attached, unload pending");
  EXPECT_FALSE(AppendedStdout().contains(kDetachNote));
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

TEST_F(LoaderThreadsTest, DetachWhileAWorkerIsInsideReleasesOnlyAfterItHasReturned) {
  AttachAndReset();
  ASSERT_NO_FATAL_FAILURE(StartHeldSourceWorker());
  Press(form().Button5);
  EXPECT_EQ(AttachmentState(), "Detached");  // at once: no new call starts
  EXPECT_EQ(AppendedStdout(), QStringList{kDetachNote});
  Press(form().Button17);
  EXPECT_EQ(AppendedStderr(), QStringList{QStringLiteral("DError: corvex not attached")});
  // However long the window runs meanwhile, the release waits for the worker.
  RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }, 300);
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  fx.open_gate();
  EXPECT_TRUE(RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }));
}

TEST_F(LoaderThreadsTest, AResultOfOneWithAnUnloadPendingWaitsForTheWorkerToRelease) {
  AttachAndReset();
  ASSERT_NO_FATAL_FAILURE(StartHeldSourceWorker());
  ScriptExitAndFailure("Corvex_Command", false);
  EnterCommand(QStringLiteral("quit"));  // on the window's thread, beside the worker
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_EQ(AppendedStderr(), QStringList{QStringLiteral("DError: corvex.dll detached")});
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  fx.open_gate();
  EXPECT_TRUE(RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }));
}

TEST_F(LoaderThreadsTest, DetachDuringABackgroundRunHaltsItFirstAndReleasesOnceItIsOff) {
  AttachAndReset();
  fx.set_running(true);
  Press(form().Button5);
  EXPECT_EQ(CallsBesidesRunning(), std::vector<std::string>{"Corvex_Command"});
  EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>{"bg_halt"});
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_EQ(AppendedStdout(), QStringList{kDetachNote});
  // The fixture's run goes on until the test ends it; the release waits for that.
  RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }, 300);
  ASSERT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  fx.set_running(false);
  EXPECT_TRUE(RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }));
}

TEST_F(LoaderThreadsTest, QuitWhileAWorkerIsInsideWritesTheSettingsAndClosesOnceItReturns) {
  AttachAndReset();
  ASSERT_NO_FATAL_FAILURE(StartHeldSourceWorker());
  fx.add_print("thread", "stdout while the close waits");
  Press(form().Button3);
  EXPECT_TRUE(ReadSettingsFile().has_value());  // written at once, as ever
  EXPECT_EQ(AppendedStdout(),
            QStringList{QStringLiteral("DNote: closing once 1 call into corvex.dll has returned; "
                                       "close again to end at once")});
  EXPECT_FALSE(WindowClosed());
  // The window still answers, and its handlers still find the settings.
  fx.run_thread("thread");
  EXPECT_TRUE(
      RunUntil([&] { return StdoutLines().contains(QStringLiteral("while the close waits")); }));
  Press(form().Button2);
  EXPECT_EQ(ArgsOf("Corvex_Command").back(), "source ");
  EXPECT_FALSE(WindowClosed());
  fx.open_gate();
  EXPECT_TRUE(RunUntil([&] { return WindowClosed(); }));
  EXPECT_EQ(form().SettingsFile, nullptr);
  EXPECT_EQ(AttachmentState(), "Attached");  // Quit carries out only a pending unload
}

TEST_F(LoaderThreadsTest, CloseDuringABackgroundRunHaltsItAndClosesOnceItIsOff) {
  AttachAndReset();
  fx.set_running(true);
  form().close();  // the title bar's close
  EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>{"bg_halt"});
  EXPECT_EQ(AppendedStdout(),
            QStringList{QStringLiteral("DNote: closing once the background run has ended; close "
                                       "again to end at once")});
  RunUntil([&] { return WindowClosed(); }, 300);
  EXPECT_FALSE(WindowClosed());
  fx.set_running(false);
  EXPECT_TRUE(RunUntil([&] { return WindowClosed(); }));
  EXPECT_FALSE(ReadSettingsFile().has_value());  // a close by the title bar writes nothing
}

TEST_F(LoaderThreadsTest, ASecondCloseWhileWaitingEndsAtOnceWithoutReleasingTheLibrary) {
  AttachAndReset();
  ASSERT_NO_FATAL_FAILURE(StartHeldSourceWorker());
  fx.set_running(true);
  form().close();
  EXPECT_EQ(AppendedStdout(), QStringList{QStringLiteral(
                                  "DNote: closing once 1 call into corvex.dll has returned and "
                                  "the background run has ended; close again to end at once")});
  ASSERT_FALSE(WindowClosed());
  form().close();
  EXPECT_TRUE(WindowClosed());
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  EXPECT_EQ(AttachmentState(), "Attached");
  fx.set_running(false);
}

// A detach while the fixture's background run goes on until it is halted ("until-halted": its
// thread still reports its status and its end some 20 ms after Corvex_running has turned false).
// The contract checks are on, so that a callback after the release is counted. Unless a test
// says otherwise, the test keeps a reference of its own on the fixture: the bench's release then
// leaves it mapped, and the run's thread can be waited for after it.
class RunDetachTest : public LoaderThreadsTest {
 protected:
  void SetUp() override {
    LoaderThreadsTest::SetUp();
    binding::contract::Enable();
    binding::contract::Program().ResetForTest();
  }
  void TearDown() override {
    LoaderThreadsTest::TearDown();
    binding::contract::Program().ResetForTest();
    binding::contract::Disable();
  }

  void StartRun(bool hold = true) {
    AttachAndReset();
    if (hold) {
      ASSERT_NO_FATAL_FAILURE(Hold());
    }
    EnterCommand(QStringLiteral("fixture_mode until-halted"));
    Press(form().Button12);
    ASSERT_TRUE(RunUntil([&] { return TForm1::PanelColour(form().Panel2) == kRed; }));
  }

  static bool Released() {
    return binding::Simulator().Handle() == nullptr && !binding::Simulator().ReleasePending();
  }

  // The commands sent from call `from` on.
  std::vector<std::string> CommandsSince(int from) const {
    std::vector<std::string> sent;
    for (int i = fx.find_call("Corvex_Command", from); i != -1;
         i = fx.find_call("Corvex_Command", i + 1)) {
      sent.push_back(fx.Arg(i));
    }
    return sent;
  }

  // The rules broken so far, by name.
  static std::vector<std::string> BrokenRules() {
    std::vector<std::string> rules;
    for (const auto& tally : binding::contract::Program().Tallies()) {
      rules.push_back(binding::contract::RuleName(tally.rule));
    }
    return rules;
  }
};

// The ways a detach comes.
enum class Route {
  kDetachButton,             // Detach
  kQuitCommand,              // "quit": an unload asked for later, then its result of 1
  kUnloadNowInACommand,      // an immediate unload asked for inside a command, on the window
  kUnloadNowOnTheRunThread,  // an immediate unload asked for by the run's own thread
  kQuitButton,               // Quit, carrying out a request the library made earlier
};

struct RouteCase {
  const char* name;
  Route route;
  const char* line;       // the detach's line
  const char* ownBreach;  // the rule the library breaks itself by running on, if any
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class DetachRouteTest : public RunDetachTest, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void Detach(Route route) {
    switch (route) {
      case Route::kDetachButton:
        Press(form().Button5);
        break;
      case Route::kQuitCommand:
        EnterCommand(QStringLiteral("quit"));
        break;
      case Route::kUnloadNowInACommand:
        fx.next_script("Corvex_Command");
        fx.add_exit("Corvex_Command", 0, true, false);
        EnterCommand(QStringLiteral("bye"));
        break;
      case Route::kUnloadNowOnTheRunThread:
        EnterCommand(QStringLiteral("quit now"));
        // The run's thread carries the detach out step by step: wait for its last one.
        ASSERT_TRUE(RunUntil([] { return AttachmentState() == "Detached"; }));
        break;
      case Route::kQuitButton:
        fx.next_script("Corvex_Command");
        fx.add_exit("Corvex_Command", 0, false, true);
        EnterCommand(QStringLiteral("ask"));
        ASSERT_EQ(AttachmentState(), "Attached, unload pending");
        Press(form().Button3);
        break;
    }
  }
};

TEST_P(DetachRouteTest, HaltsTheRunBeforeTheReleaseAndNothingCallsBackAfterIt) {
  const RouteCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartRun());
  const int before = fx.call_count();
  ASSERT_NO_FATAL_FAILURE(Detach(c.route));
  EXPECT_EQ(AttachmentState(), "Detached");
  const QString line = QString::fromUtf8(c.line);
  if (line.startsWith(QStringLiteral("DNote: "))) {
    EXPECT_TRUE(StdoutLines().contains(line));
  } else {
    EXPECT_TRUE(StderrLines().contains(line));
  }
  ASSERT_TRUE(RunUntil(Released));
  const std::vector<std::string> sent = CommandsSince(before);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "bg_halt");
  // The run's thread has come to its end (the test's reference keeps its code mapped), and its
  // last callbacks came before the release.
  fx.join_threads();
  if (c.route != Route::kQuitButton) {  // a closed window shows nothing more
    form().DrainAllPostedTexts();
    EXPECT_EQ(TForm1::PanelColour(form().Panel2), kGreen);
  }
  std::vector<std::string> own;
  if (c.ownBreach != nullptr) own.push_back(c.ownBreach);
  EXPECT_EQ(BrokenRules(), own);
  if (c.route == Route::kQuitButton) {
    EXPECT_TRUE(RunUntil([&] { return WindowClosed(); }));
    return;
  }
  // A new attach gets a library that is at rest and keeps the contract.
  binding::contract::Program().ResetForTest();
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  EXPECT_EQ(BrokenRules(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Detach, DetachRouteTest,
    ::testing::Values(
        RouteCase{"DetachButton", Route::kDetachButton, "DNote: corvex.dll detached", nullptr},
        RouteCase{"QuitCommand", Route::kQuitCommand, "DNote: corvex.dll detached", nullptr},
        RouteCase{"UnloadNowInACommand", Route::kUnloadNowInACommand, "DError: corvex.dll detached",
                  "after-unload-now"},
        RouteCase{"UnloadNowOnTheRunThread", Route::kUnloadNowOnTheRunThread,
                  "DNote: corvex.dll detached", "after-unload-now"},
        RouteCase{"QuitButton", Route::kQuitButton, "DNote: corvex.dll detached", nullptr}),
    [](const ::testing::TestParamInfo<RouteCase>& instance) { return instance.param.name; });

TEST_F(RunDetachTest, AttachRightAfterAQuitDuringTheRunWaitsForTheReleaseAndLoadsAnew) {
  ASSERT_NO_FATAL_FAILURE(StartRun(false));
  EnterCommand(QStringLiteral("quit"));
  ASSERT_EQ(AttachmentState(), "Detached");
  Press(form().Button1);  // the dialog cancelled: the bare name, which is the fixture
  EXPECT_EQ(AttachmentState(), "Attached");
  ASSERT_TRUE(fx.BindLoaded(CX_FIXTURE_PATH)) << fx.missing;
  // A library loaded anew: it has heard of no run and runs none.
  EXPECT_EQ(CallsBesidesRunning(), (std::vector<std::string>{"Corvex_Init", "Corvex_Init_Sync"}));
  EXPECT_FALSE(binding::Call<binding::EntryPoint::Corvex_running>().value_or(true));
  EXPECT_FALSE(StderrLines().join(QLatin1Char('\n')).contains(QStringLiteral("not released")));
  EXPECT_EQ(BrokenRules(), std::vector<std::string>{});
}

// A detach on the window's thread just after the run's flag has fallen, the run halted by a
// command of the user's (not by the bench's own halt): the run's thread still reports its status
// and its end, and the release waits for it as it would after a detach on another thread.
TEST_F(RunDetachTest, DetachJustAfterTheRunFlagFellWaitsForTheRunsThread) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  EnterCommand(QStringLiteral("bg_halt"));  // returns once Corvex_running is false
  ASSERT_FALSE(binding::Call<binding::EntryPoint::Corvex_running>().value_or(true));
  Press(form().Button5);
  ASSERT_EQ(AttachmentState(), "Detached");
  EXPECT_TRUE(binding::Simulator().ReleasePending()) << "released under the run's thread";
  ASSERT_TRUE(RunUntil(Released));
  fx.join_threads();
  EXPECT_EQ(BrokenRules(), std::vector<std::string>{});
}

// An attach while the last detach's release still waits, for longer than the attach waits for
// it: refused, saying what it waits for; once that is over, the attach works.
struct WaitingReleaseCase {
  const char* name;
  bool worker;  // a worker held inside the library, or a run that does not halt
  const char* line;
};
void PrintTo(const WaitingReleaseCase& c, std::ostream* os) { *os << c.name; }

class WaitingReleaseTest : public LoaderThreadsTest,
                           public ::testing::WithParamInterface<WaitingReleaseCase> {};

TEST_P(WaitingReleaseTest, AttachSaysWhyItCannotAttachYet) {
  const WaitingReleaseCase& c = GetParam();
  AttachAndReset();
  if (c.worker) {
    ASSERT_NO_FATAL_FAILURE(StartHeldSourceWorker());
  } else {
    EnterCommand(QStringLiteral("fixture_mode never-ends"));
    Press(form().Button12);
  }
  Press(form().Button5);
  ASSERT_EQ(AttachmentState(), "Detached");
  const int calls = fx.call_count();
  Press(form().Button1);
  EXPECT_EQ(AppendedStderr(), QStringList{QString::fromUtf8(c.line)});
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_EQ(dialogs.fileDialogs.size(), 1u);  // the first attach's only
  EXPECT_EQ(fx.find_call("Corvex_Init", calls), -1);
  if (c.worker) {
    fx.open_gate();
  } else {
    fx.set_running(false);
  }
  ASSERT_TRUE(RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }));
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
}

INSTANTIATE_TEST_SUITE_P(
    Detach, WaitingReleaseTest,
    ::testing::Values(WaitingReleaseCase{"WorkerInside", true,
                                         "DWarning: corvex.dll is not released yet; attach again "
                                         "once 1 call into corvex.dll has returned"},
                      WaitingReleaseCase{"RunGoesOn", false,
                                         "DWarning: corvex.dll is not released yet; attach again "
                                         "once the background run has ended"}),
    [](const ::testing::TestParamInfo<WaitingReleaseCase>& instance) {
      return instance.param.name;
    });

}  // namespace
