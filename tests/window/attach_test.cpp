// Attach and detach against the test fixture library: every state of the attachment and the
// ways between them, the stored library path, and libraries that lack exports.
#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QFile>

#include "fixture_harness.h"
#include "window/file_names.h"

namespace {

using AttachTest = FixtureWindowTest;

// The same path as CX_FIXTURE_PATH, as a QString for the file dialog; the loaded-library and
// stored-path checks take the plain macro.
const QString kFixturePath = QString::fromUtf8(CX_FIXTURE_PATH);
const QStringList kNoLines;

QString Line(const char* text) { return QString::fromUtf8(text); }

// Hold comes before the press so that the fixture is loaded and fx can be read while the window
// attaches. In fx, call 0 is Corvex_Init and call 1 is Corvex_Init_Sync, the order that the list
// of calls confirms first.
TEST_F(AttachTest, AttachThroughTheDialogInitialisesInOrderAndStoresThePath) {
  ASSERT_NO_FATAL_FAILURE(Hold());
  PressAttach(kFixturePath);
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_EQ(CallsBesidesRunning(), (std::vector<std::string>{"Corvex_Init", "Corvex_Init_Sync"}));
  void* window = binding::MainWindow();
  // Corvex_Init takes six callbacks and then the user data; Corvex_Init_Sync below takes three
  // callbacks, an ident and the user data.
  for (int k = 0; k < 6; ++k) EXPECT_NE(fx.call_callback(0, k), nullptr) << k;
  EXPECT_EQ(fx.call_user_data(0), window);
  for (int k = 0; k < 3; ++k) EXPECT_NE(fx.call_callback(1, k), nullptr) << k;
  // The ident is passed by pointer, so its presence is checked before its value is.
  EXPECT_TRUE(fx.call_ident_present(1));
  EXPECT_EQ(fx.call_ident(1), 5);
  EXPECT_EQ(fx.call_user_data(1), window);
  EXPECT_TRUE(fx.call_thread_is_main(0));
  EXPECT_TRUE(fx.call_thread_is_main(1));
  // Nothing is reported when the attach succeeds.
  EXPECT_EQ(AppendedStdout(), kNoLines);
  EXPECT_EQ(AppendedStderr(), kNoLines);
  EXPECT_EQ(StoredLibraryPath(), CX_FIXTURE_PATH);
  ReleaseHold();
  // Checked after the hold is released, so that what keeps the library loaded is the window's own
  // attach and not the test.
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
}

// The second press must stop before the file dialog: one dialog and two initialisation calls in
// total both belong to the first attach.
TEST_F(AttachTest, AttachTwiceOnlyWarns) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  Press(form().Button1);
  EXPECT_EQ(AppendedStderr(), QStringList{Line("DWarning: corvex.dll is already attached")});
  EXPECT_EQ(dialogs.fileDialogs.size(), 1u);
  EXPECT_EQ(CallsBesidesRunning().size(), 2u);
  EXPECT_EQ(AttachmentState(), "Attached");
}

// A nullopt answer stands for a cancelled dialog. With no stored path the dialog starts in the
// program's directory, and the attach goes on with the bare library name.
TEST_F(AttachTest, CancelWithNothingStoredLoadsTheBareNameAndStoresAnEmptyPath) {
  PressAttach(std::nullopt);
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));  // the bare name is the fixture here
  ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
  EXPECT_EQ(dialogs.fileDialogs[0].initialDirectory, ProgramDir());
  // Button3 is Quit, which writes the settings file; the empty entry can be seen there only after
  // this press.
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(), QByteArray("[corvex.dll]\nPath=\n"));
}

TEST_F(AttachTest, CancelWithAStalePathLoadsTheBareNameAndKeepsThePath) {
  // The file is written before OpenWindow so that the window opens with this entry in place.
  WriteSettingsFile("[corvex.dll]\nPath=/gone/run:2/lib\\corvex.so\n");
  OpenWindow();
  PressAttach(std::nullopt);
  EXPECT_EQ(AttachmentState(), "Attached");
  ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
  // Only the forward slash separates directories: "/gone/run:2/lib\corvex.so" is cut after
  // "run:2/", and the colon and the backslash stay ordinary characters of the names.
  EXPECT_EQ(dialogs.fileDialogs[0].initialDirectory, QStringLiteral("/gone/run:2/"));
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(), QByteArray("[corvex.dll]\nPath=/gone/run:2/lib\\corvex.so\n"));
}

TEST_F(AttachTest, CancelLoadsTheStoredPathWholeFromItsDirectory) {
  // The hold is on the build that the settings name, since fx has to record the calls made to that
  // one.
  ASSERT_NO_FATAL_FAILURE(Hold(CX_FIXTURE_NO_CMPATH_PATH));
  WriteSettingsFile(QByteArray("[corvex.dll]\nPath=") + CX_FIXTURE_NO_CMPATH_PATH + "\n");
  OpenWindow();
  PressAttach(std::nullopt);
  EXPECT_EQ(AttachmentState(), "Attached");
  ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
  EXPECT_EQ(dialogs.fileDialogs[0].initialDirectory,
            DirectoryPart(QString::fromUtf8(CX_FIXTURE_NO_CMPATH_PATH)));
  // The stored build, not the bare name, got the calls.
  EXPECT_EQ(CallsBesidesRunning(), (std::vector<std::string>{"Corvex_Init", "Corvex_Init_Sync"}));
  // The bare name leads to CX_FIXTURE_PATH, so finding it unloaded shows that the stored path
  // loaded at the first try.
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
}

TEST_F(AttachTest, ThePickedNameGetsTheDefaultExtensionOnlyWhenItNamesNoFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "makes symbolic links to the fixture";
#else
  // An existing library whose name has no dot is loaded as it is named.
  const QString plain = ProgramDir() + "corvex";
  ASSERT_EQ(symlink(CX_FIXTURE_NO_CMPATH_PATH, plain.toLocal8Bit().constData()), 0);
  ASSERT_NO_FATAL_FAILURE(Hold(CX_FIXTURE_NO_CMPATH_PATH));
  PressAttach(plain);
  ReleaseHold();
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_NO_CMPATH_PATH));
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));  // not the bare name's library
  EXPECT_EQ(StoredLibraryPath(), plain.toStdString());
  Press(form().Button5);

  // A name that names no file gets the extension.
  const QString withExtension = ProgramDir() + "other.so";
  ASSERT_EQ(symlink(CX_FIXTURE_NO_CMPATH_PATH, withExtension.toLocal8Bit().constData()), 0);
  ASSERT_NO_FATAL_FAILURE(Hold(CX_FIXTURE_NO_CMPATH_PATH));
  PressAttach(ProgramDir() + "other");
  ReleaseHold();
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  EXPECT_EQ(StoredLibraryPath(), withExtension.toStdString());
#endif
}

// A detach asked for by the user is a note and goes to stdout. The library is really unloaded, and
// a button that needs it then reports an error instead of calling into it.
TEST_F(AttachTest, DetachReleasesTheLibraryAndReportsANote) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  Press(form().Button5);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  EXPECT_EQ(AppendedStdout(), QStringList{Line("DNote: corvex.dll detached")});
  EXPECT_EQ(AppendedStderr(), kNoLines);
  Press(form().Button12);
  EXPECT_EQ(AppendedStderr(), QStringList{Line("DError: corvex not attached")});
}

TEST_F(AttachTest, AttachAfterDetachAttachesAgain) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  Press(form().Button21);  // the hidden Detach
  ASSERT_EQ(AttachmentState(), "Detached");
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  // Two calls and not four: the record starts anew with the second attach, which runs the whole
  // initialisation again.
  EXPECT_EQ(CallsBesidesRunning(), (std::vector<std::string>{"Corvex_Init", "Corvex_Init_Sync"}));
}

// An exit request during an initialisation call followed by its result of 1 detaches at once;
// the detach is reported as the request said.
struct ExitThenFailCase {
  const char* name;
  // The export during whose call the exit is requested, and which then returns 1.
  const char* call;
  // Chooses how the detach is reported: a DNote line on stdout when true, a DError line on stderr
  // when false.
  bool asNote;
  bool storesPath;  // the attach went on past Corvex_Init and stored the path it tried
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const ExitThenFailCase& c, std::ostream* os) { *os << c.name; }

class ExitThenFailTest : public FixtureWindowTest,
                         public ::testing::WithParamInterface<ExitThenFailCase> {};

TEST_P(ExitThenFailTest, DetachesReportsAndStoresThePathOnlyPastInit) {
  const ExitThenFailCase& c = GetParam();
  // An old path that differs from the fixture's, so that storing the new one and leaving the entry
  // alone give different results at the end.
  WriteSettingsFile("[corvex.dll]\nPath=/old/libcorvex.so\n");
  OpenWindow();
  ASSERT_NO_FATAL_FAILURE(Hold());
  // The third argument is false for a request that waits and true for an immediate unload. Here
  // the request waits until the same call's result of 1 carries it out.
  ASSERT_TRUE(fx.add_exit(c.call, 0, false, c.asNote));
  ASSERT_TRUE(fx.add_return(c.call, 1));
  PressAttach(kFixturePath);
  // Copied before ReleaseHold: the window has already let go of the library, so releasing the hold
  // unloads it.
  const std::vector<std::string> calls = CallsBesidesRunning();
  ReleaseHold();
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  const QStringList line{
      Line(c.asNote ? "DNote: corvex.dll detached" : "DError: corvex.dll detached")};
  EXPECT_EQ(AppendedStdout(), c.asNote ? line : kNoLines);
  EXPECT_EQ(AppendedStderr(), c.asNote ? kNoLines : line);
  // A detach during Corvex_Init ends the attach before Corvex_Init_Sync.
  EXPECT_EQ(calls.back(), c.call);
  // The path is stored between the two initialisation calls: a detach in Corvex_Init leaves
  // "/old/libcorvex.so", one in Corvex_Init_Sync leaves the fixture's path.
  EXPECT_EQ(StoredLibraryPath(), c.storesPath ? CX_FIXTURE_PATH : "/old/libcorvex.so");
  // Handlers refuse until the next attach, which works again.
  Press(form().Button13);
  // The newest line is taken because, in the error cases, the detach's own line is on stderr as
  // well.
  EXPECT_EQ(AppendedStderr().last(), Line("DError: corvex not attached"));
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
}

// Both initialisation calls with both kinds of report. The last field is true just for the
// Corvex_Init_Sync cases, which come after the path is stored. The lambda turns each case's name
// into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Attach, ExitThenFailTest,
    ::testing::Values(ExitThenFailCase{"InitAsError", "Corvex_Init", false, false},
                      ExitThenFailCase{"InitAsNote", "Corvex_Init", true, false},
                      ExitThenFailCase{"InitSyncAsError", "Corvex_Init_Sync", false, true},
                      ExitThenFailCase{"InitSyncAsNote", "Corvex_Init_Sync", true, true}),
    [](const ::testing::TestParamInfo<ExitThenFailCase>& instance) { return instance.param.name; });

// A result of 1 from Corvex_Init matters only together with an exit request. Without one the
// attach goes on to Corvex_Init_Sync and succeeds without a message.
TEST_F(AttachTest, InitReturningOneWithoutRequestChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Hold());
  ASSERT_TRUE(fx.set_result("Corvex_Init", 1));
  PressAttach(kFixturePath);
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_EQ(CallsBesidesRunning(), (std::vector<std::string>{"Corvex_Init", "Corvex_Init_Sync"}));
  EXPECT_EQ(AppendedStdout(), kNoLines);
  EXPECT_EQ(AppendedStderr(), kNoLines);
}

TEST_F(AttachTest, OtherResultsThanOneAreSuccess) {
  // 0x101 is 257, whose low byte is 1: a result cut down to one byte before the comparison would
  // be taken for a failure.
  for (int result : {2, -1, 0x101}) {
    SCOPED_TRACE(result);
    // Each round detaches at its end, so the library has to be held and its results set again
    // before the next attach.
    ASSERT_NO_FATAL_FAILURE(Hold());
    ASSERT_TRUE(fx.set_result("Corvex_Init", result));
    ASSERT_TRUE(fx.set_result("Corvex_Init_Sync", result));
    PressAttach(kFixturePath);
    ReleaseHold();
    EXPECT_EQ(AttachmentState(), "Attached");
    Press(form().Button5);
  }
}

// Unlike Corvex_Init, Corvex_Init_Sync returning 1 without a request does change the outcome: the
// window keeps the library loaded but does not count as attached, and reports nothing.
TEST_F(AttachTest, InitSyncReturningOneLeavesTheLibraryLoadedButNotAttached) {
  ASSERT_NO_FATAL_FAILURE(Hold());
  ASSERT_TRUE(fx.set_result("Corvex_Init_Sync", 1));
  PressAttach(kFixturePath);
  ReleaseHold();
  EXPECT_EQ(AttachmentState(), "Loaded, not attached");
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  EXPECT_EQ(AppendedStdout(), kNoLines);
  EXPECT_EQ(AppendedStderr(), kNoLines);
  EXPECT_EQ(StoredLibraryPath(), CX_FIXTURE_PATH);
  // Handlers refuse; the attach may run again and loads the library anew.
  Press(form().Button11);
  EXPECT_EQ(AppendedStderr(), QStringList{Line("DError: corvex not attached")});
  PressAttach(kFixturePath);
  EXPECT_EQ(AttachmentState(), "Attached");
  // The hold was released and the library loaded anew, so fx has to be bound to the new load
  // before its calls can be read.
  ASSERT_TRUE(fx.BindLoaded(CX_FIXTURE_PATH)) << fx.missing;
  // Just the two calls of the second attach, which shows that the fixture started afresh.
  EXPECT_EQ(CallsBesidesRunning(), (std::vector<std::string>{"Corvex_Init", "Corvex_Init_Sync"}));
}

// Detach has to work from this state too, or the library would stay loaded with nothing attached
// to it. It reports the same note as a full detach.
TEST_F(AttachTest, DetachReleasesALibraryThatIsLoadedButNotAttached) {
  ASSERT_NO_FATAL_FAILURE(Hold());
  ASSERT_TRUE(fx.set_result("Corvex_Init_Sync", 1));
  PressAttach(kFixturePath);
  ReleaseHold();
  ASSERT_EQ(AttachmentState(), "Loaded, not attached");
  Press(form().Button5);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  EXPECT_EQ(AppendedStdout(), QStringList{Line("DNote: corvex.dll detached")});
}

// Both calls ask for a later unload but neither is made to return 1. The state must then be plain
// "Attached", not "Attached, unload pending": a request made while attaching does not linger.
TEST_F(AttachTest, ARequestDuringTheInitialisationIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Hold());
  ASSERT_TRUE(fx.add_exit("Corvex_Init", 0, false, true));
  ASSERT_TRUE(fx.add_exit("Corvex_Init_Sync", 0, false, false));
  PressAttach(kFixturePath);
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_EQ(AppendedStdout(), kNoLines);
  EXPECT_EQ(AppendedStderr(), kNoLines);
}

TEST_F(AttachTest, AnImmediateUnloadDuringInitEndsTheAttachBeforeThePathIsStored) {
  WriteSettingsFile("[corvex.dll]\nPath=/old/libcorvex.so\n");
  OpenWindow();
  ASSERT_NO_FATAL_FAILURE(Hold());
  // An immediate request needs no result of 1 to take effect, so none is set here, in contrast to
  // the cases above that request an exit and then fail.
  ASSERT_TRUE(fx.add_exit("Corvex_Init", 0, true, false));
  PressAttach(kFixturePath);
  const std::vector<std::string> calls = CallsBesidesRunning();
  ReleaseHold();
  // Corvex_Init_Sync must not follow, since its library has already been given up.
  EXPECT_EQ(calls, std::vector<std::string>{"Corvex_Init"});
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  EXPECT_EQ(AppendedStderr(), QStringList{Line("DError: corvex.dll detached")});
  EXPECT_EQ(StoredLibraryPath(), "/old/libcorvex.so");
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(), QByteArray("[corvex.dll]\nPath=/old/libcorvex.so\n"));
}

// The library asks to be unloaded later: the request waits until Detach or Quit carries it out.
class PendingTest : public FixtureWindowTest {
 protected:
  // Brings the window to the pending state, with the request made on a thread of the library. A
  // failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void MakePending(bool asNote) {
    ASSERT_NO_FATAL_FAILURE(AttachFixture());
    ASSERT_TRUE(fx.add_exit("thread", 0, false, asNote));
    ASSERT_TRUE(fx.run_thread("thread"));
    // Waits for the thread to finish, so that the request has been made before the state is read.
    fx.join_threads();
    ASSERT_EQ(AttachmentState(), "Attached, unload pending");
    // A waiting request is silent; a line appears only when it is carried out.
    ASSERT_EQ(AppendedStdout(), kNoLines);
    ASSERT_EQ(AppendedStderr(), kNoLines);
  }
};

// A pending library still counts as attached, and the warning does not use up the request.
TEST_F(PendingTest, AttachWhilePendingOnlyWarns) {
  ASSERT_NO_FATAL_FAILURE(MakePending(false));
  Press(form().Button1);
  EXPECT_EQ(AppendedStderr(), QStringList{Line("DWarning: corvex.dll is already attached")});
  EXPECT_EQ(AttachmentState(), "Attached, unload pending");
}

TEST_F(PendingTest, DetachCarriesItOutAsANote) {
  // The request asks to be reported as an error, but a Detach by the user reports a note all the
  // same.
  ASSERT_NO_FATAL_FAILURE(MakePending(false));
  Press(form().Button5);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  EXPECT_EQ(AppendedStdout(), QStringList{Line("DNote: corvex.dll detached")});
  EXPECT_EQ(AppendedStderr(), kNoLines);
}

TEST_F(PendingTest, QuitWritesTheSettingsAndCarriesItOut) {
  ASSERT_NO_FATAL_FAILURE(MakePending(false));
  Press(form().Button3);
  EXPECT_FALSE(form().isVisible());
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  EXPECT_EQ(ReadSettingsFile(), QByteArray("[corvex.dll]\nPath=") + CX_FIXTURE_PATH + "\n");
  // Reads the memo directly and skips its first line, which is the empty one that a window without
  // messages holds. The line is a note here too, although the request was for an error.
  EXPECT_EQ(form().Memo1->Lines().mid(1), QStringList{Line("DNote: corvex.dll detached")});
}

// The next result of 1 from a call on the window's thread carries a waiting request out, and
// reports it as the request said.
class PendingThenFailTest : public PendingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PendingThenFailTest, TheNextResultOfOneDetaches) {
  const bool asNote = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakePending(asNote));
  // Button12 sends a Corvex_Command, so its result is the next one that the window's thread sees.
  ASSERT_TRUE(fx.set_result("Corvex_Command", 1));
  Press(form().Button12);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  const QStringList line{
      Line(asNote ? "DNote: corvex.dll detached" : "DError: corvex.dll detached")};
  EXPECT_EQ(AppendedStdout(), asNote ? line : kNoLines);
  EXPECT_EQ(AppendedStderr(), asNote ? kNoLines : line);
  Press(form().Button12);
  EXPECT_EQ(AppendedStderr().last(), Line("DError: corvex not attached"));
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
}

INSTANTIATE_TEST_SUITE_P(Attach, PendingThenFailTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& instance) {
                           return instance.param ? "AsNote" : "AsError";
                         });

TEST_F(AttachTest, AResultOfOneWithoutARequestChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  ASSERT_TRUE(fx.set_result("Corvex_Command", 1));
  Press(form().Button12);
  // Shows that the press reached the library and got the 1; without this the test would also pass
  // if no call were made.
  EXPECT_EQ(fx.count_calls("Corvex_Command"), 1);
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_EQ(AppendedStdout(), kNoLines);
  EXPECT_EQ(AppendedStderr(), kNoLines);
}

// Quit detaches only to carry out a waiting request. Otherwise it hides the window and writes the
// settings, and the library stays attached.
TEST_F(AttachTest, QuitWithoutAPendingRequestKeepsTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  Press(form().Button3);
  EXPECT_FALSE(form().isVisible());
  EXPECT_EQ(AttachmentState(), "Attached");
  // The single empty line is the memo's content when nothing has been reported.
  EXPECT_EQ(form().Memo1->Lines(), QStringList{QString()});
  EXPECT_EQ(ReadSettingsFile(), QByteArray("[corvex.dll]\nPath=") + CX_FIXTURE_PATH + "\n");
}

// An immediate unload asked for on the library's own thread.
class ImmediateUnloadTest : public FixtureWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ImmediateUnloadTest, DetachesAtOnceAndReportsAsAsked) {
  const bool asNote = GetParam();
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  // The third argument is true here, so the unload is carried out without waiting for a result of
  // 1, a Detach or a Quit.
  ASSERT_TRUE(fx.add_exit("thread", 0, true, asNote));
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  // Checked before the window's messages are read: the flag is already cleared on the library's
  // side, so no further call is made while the release is still queued.
  EXPECT_FALSE(binding::LibraryAttached.load());
  // The line and the release reach the window's thread through its queue.
  const QStringList out = AppendedStdout();
  const QStringList err = AppendedStderr();
  const QStringList line{
      Line(asNote ? "DNote: corvex.dll detached" : "DError: corvex.dll detached")};
  EXPECT_EQ(out, asNote ? line : kNoLines);
  EXPECT_EQ(err, asNote ? kNoLines : line);
  EXPECT_EQ(AttachmentState(), "Detached");
  // The library's thread has only just left our callback: the window's thread releases the
  // library a little after it has come to rest.
  EXPECT_TRUE(RunUntil([] { return !cxfixture::IsLoaded(CX_FIXTURE_PATH); }));
}

INSTANTIATE_TEST_SUITE_P(Attach, ImmediateUnloadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& instance) {
                           return instance.param ? "AsNote" : "AsError";
                         });

}  // namespace

namespace cxfixture {
// Has to stand in the namespace of Variant for GoogleTest to find it, which is why the unnamed
// namespace is closed above and opened again below.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
}  // namespace cxfixture

namespace {

// Builds that lack exports: without an initialisation export nothing is attached; without any
// other the library attaches with one warning that names what it lacks.
class MissingExportTest : public FixtureWindowTest,
                          public ::testing::WithParamInterface<cxfixture::Variant> {};

// The expected outcome is worked out from the variant's list of missing exports and the need that
// the entry table gives each one, so a new variant or entry point needs no change here.
TEST_P(MissingExportTest, AttachesOrRefusesAndNamesTheMissingExports) {
  const cxfixture::Variant& variant = GetParam();
  std::vector<std::string> missing;
  // The list ends with a null pointer.
  for (const char* const* name = variant.missing; *name != nullptr; ++name)
    missing.push_back(*name);
  auto lacks = [&](const char* name) {
    return std::find(missing.begin(), missing.end(), name) != missing.end();
  };
  // Those checked by the buttons that call them are not named by the attach.
  std::vector<std::string> needed, reported;
  for (const binding::EntryPointInfo& entry : binding::kEntryPoints) {
    if (!lacks(entry.exportName)) continue;
    // An entry with neither of these two needs lands in neither list, and its absence must cause
    // no message.
    if (entry.need == CORVEX_NEEDED_TO_ATTACH) needed.push_back(entry.exportName);
    if (entry.need == CORVEX_REPORTED_MISSING) reported.push_back(entry.exportName);
  }
  const bool lacksInit = !needed.empty();

  PressAttach(QString::fromUtf8(variant.path));
  EXPECT_EQ(AttachmentState(), lacksInit ? "Detached" : "Attached");
  EXPECT_EQ(cxfixture::IsLoaded(variant.path), !lacksInit);
  // The path is stored even when the attach is refused for a missing export, unlike a detach
  // during Corvex_Init, which leaves the old entry.
  EXPECT_EQ(StoredLibraryPath(), variant.path);
  EXPECT_EQ(AppendedStdout(), kNoLines);
  const QStringList err = AppendedStderr();
  if (!lacksInit && reported.empty()) {
    EXPECT_EQ(err, kNoLines);
    return;
  }
  // One line whatever the number of missing exports; the lines are joined in the failure message
  // to show what else came.
  ASSERT_EQ(err.size(), 1) << err.join('|').toStdString();
  EXPECT_TRUE(err[0].startsWith(lacksInit ? "DError: " : "DWarning: ")) << err[0].toStdString();
  // When an initialisation export is missing, the error has to name those needed to attach; the
  // warning's names matter only when the library attaches.
  for (const std::string& name : lacksInit ? needed : reported) {
    EXPECT_TRUE(err[0].contains(QString::fromStdString(name))) << err[0].toStdString();
  }
}

std::vector<cxfixture::Variant> VariantsLackingExports() {
  std::vector<cxfixture::Variant> variants;
  for (const cxfixture::Variant& v : cxfixture::kVariants) {
    // A build whose list is empty lacks nothing and is left out, as the test has no message to
    // look for.
    if (v.missing[0] != nullptr) variants.push_back(v);
  }
  return variants;
}

INSTANTIATE_TEST_SUITE_P(Attach, MissingExportTest, ::testing::ValuesIn(VariantsLackingExports()),
                         [](const ::testing::TestParamInfo<cxfixture::Variant>& instance) {
                           return std::string(instance.param.name);
                         });

// A chosen file that is no loadable library fails to load like any other: the bare name is
// tried instead, and the chosen name is stored.
TEST_F(AttachTest, ANameThatIsNoLibraryFallsBackToTheBareName) {
  QFile text(ProgramDir() + "notes.so");
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a library\n");
  text.close();
  // A directory with a library's extension: the name exists, but loading it fails just as for the
  // text file.
  ASSERT_TRUE(QDir(ProgramDir()).mkdir("subdir.so"));
  for (const QString& chosen : {QString(CX_FIXTURE_NOT_A_LIBRARY_PATH), ProgramDir() + "notes.so",
                                ProgramDir() + "subdir.so"}) {
    SCOPED_TRACE(chosen.toStdString());
    PressAttach(chosen);
    EXPECT_EQ(AttachmentState(), "Attached");
    EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
    EXPECT_EQ(StoredLibraryPath(), chosen.toStdString());
    // Detaches so that the next name starts from an unloaded library; otherwise the fixture left
    // by this round would satisfy the check.
    Press(form().Button5);
  }
}

// ---- The stored path in the settings file ----

TEST_F(AttachTest, TheTitleBarCloseAfterAnAttachDoesNotWriteThePath) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  form().close();
  // The file does not even exist: closing by the title bar skips the write that Quit makes, though
  // the attach had a path to store.
  EXPECT_FALSE(ReadSettingsFile().has_value());
}

TEST_F(AttachTest, TheStoredEntryIsUpdatedInItsOwnSpelling) {
  // Section and key differ in case from the names the window uses. They must still match, so that
  // the path replaces this entry and no second section is added, while the Input section and the
  // blank line stay as they are.
  WriteSettingsFile("[CORVEX.DLL]\npath=/old/libcorvex.so\n\n[Input]\nFile=/x.cir\n");
  OpenWindow();
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
  EXPECT_EQ(dialogs.fileDialogs[0].initialDirectory, QStringLiteral("/old/"));
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(),
            QByteArray("[CORVEX.DLL]\npath=") + CX_FIXTURE_PATH + "\n\n[Input]\nFile=/x.cir\n");
}

TEST_F(AttachTest, AQuotedStoredPathIsTriedWithItsQuotesAndKept) {
  // The quotes are part of the value and are not stripped, so the name with them matches no file
  // although the path between them is a real library.
  const QByteArray quoted = QByteArray("\"") + CX_FIXTURE_NO_CMPATH_PATH + "\"";
  WriteSettingsFile("[corvex.dll]\nPath=" + quoted + "\n");
  OpenWindow();
  PressAttach(std::nullopt);
  // The quoted name does not load; the bare name does.
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_FALSE(cxfixture::IsLoaded(CX_FIXTURE_NO_CMPATH_PATH));
  EXPECT_TRUE(cxfixture::IsLoaded(CX_FIXTURE_PATH));
  ASSERT_EQ(dialogs.fileDialogs.size(), 1u);
  // The directory keeps the opening quote as well, since it is cut from the stored text as it
  // stands.
  EXPECT_EQ(dialogs.fileDialogs[0].initialDirectory, DirectoryPart(QString::fromUtf8(quoted)));
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(), "[corvex.dll]\nPath=" + quoted + "\n");
}

TEST_F(AttachTest, AChosenNameWithALineBreakAddsNothingToTheSettings) {
#if defined(_WIN32)
  GTEST_SKIP() << "makes symbolic links to the fixture";
#else
  WriteSettingsFile("[corvex.dll]\nPath=/old/libcorvex.so\n");
  OpenWindow();
  const QString linked = ProgramDir() + "lib\n[Injected]\nKey=corvex.so";
  ASSERT_EQ(symlink(CX_FIXTURE_PATH, linked.toLocal8Bit().constData()), 0);
  ASSERT_NO_FATAL_FAILURE(Hold());
  PressAttach(linked);
  ReleaseHold();
  EXPECT_EQ(AttachmentState(), "Attached");
  Press(form().Button3);
  EXPECT_EQ(ReadSettingsFile(), QByteArray("[corvex.dll]\nPath=/old/libcorvex.so\n"));
#endif
}

}  // namespace
