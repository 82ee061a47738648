// Load file, Source file and Internal array against the fixture library: what the library
// receives, byte for byte, and what the user sees, also for files that are not plain netlists.
#include <sys/stat.h>

#include <QDir>
#include <cstdio>

#include "bench_harness.h"
#include "window/file_names.h"

namespace {

using Lines = std::vector<std::string>;

const QString kNotAttached = QStringLiteral("DError: corvex not attached");
// Second of the two lines a refused file leaves on stderr; the line before it gives the reason.
const QString kIgnored = QStringLiteral("DError: Load File ignored!");

// Compared element by element with what the library received, so order, spelling and blanks all
// count. A change to the built-in circuit has to be repeated here.
const Lines kInternalCircuit = {
    "titel: circuit via char array",
    "V1 1 0 1",
    "R1 1 2 1",
    "C1 2 0 1 ic=0",
    ".tran 10u 3 uic",
    "V2 11 0 EXTERNAL 2",
    ".end",
};

// Shared base of the plain tests and of both table tests. The tests call AttachAndReset
// themselves, because the last one needs the window while nothing is attached.
class NetlistLoadingTest : public BenchTest {
 protected:
  // Presses Load file with the dialog answering fileName.
  void LoadFile(const std::string& fileName) {
    // The answer has to be queued before the press, since the handler asks for the file name while
    // Press is still running.
    dialogs.AnswerNextFile(QString::fromStdString(fileName));
    Press(form().Button10);
  }
  std::string StoredInputFile() const { return window().SettingsFile->ReadString("Input", "File"); }
  // The directory must bring its own trailing slash: "/data/run:2/" becomes "set sourcepath = ( .
  // /data/run:2/ )".
  static std::string SourcePathFor(const std::string& directory) {
    return "set sourcepath = ( . " + directory + " )";
  }

  // GoogleTest builds a new fixture object for each test, so names such as net.cir can be used
  // again without meeting another test's file.
  netlist_test::ScratchDir files;
};

TEST_F(NetlistLoadingTest, InternalArrayHandsOverExactlyTheBuiltInCircuit) {
  AttachAndReset();
  PaintWatch panel1(form().Panel1);
  Press(form().Button6);
  Press(form().Button6);
  // An assertion that ends the test, because the loop below reads calls 0 and 1 by index. It also
  // shows that this button sends no source-path command.
  ASSERT_EQ(fx.CallNames(), (std::vector<std::string>{"Corvex_Circ", "Corvex_Circ"}));
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(fx.Lines(call), kInternalCircuit);
    EXPECT_EQ(fx.call_line_count(call), 7);  // the eighth element is the null one
  }
  EXPECT_TRUE(panel1.Colours().empty());  // Panel1 is not coloured
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

TEST_F(NetlistLoadingTest, InternalArrayFailingAfterAnExitRequestDetaches) {
  AttachAndReset();
  // The script pairs an exit request with a failing result; a result of 1 without the request
  // leaves the library attached. With false as second argument the detach is reported as a DError
  // on stderr, with true as a DNote on stdout.
  ScriptExitAndFailure("Corvex_Circ", false);
  Press(form().Button6);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_EQ(AppendedStderr(), QStringList{QStringLiteral("DError: corvex.dll detached")});
}

// One file and the lines the library must receive for it. The bytes are written to disk as they
// stand, and the name becomes the last part of the test's name.
struct FileCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

class LoadFileTableTest : public NetlistLoadingTest,
                          public testing::WithParamInterface<FileCase> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileCase. Without it a failure would show the parameter as a dump of the object's bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

TEST_P(LoadFileTableTest, HandsOverEveryLineUnchanged) {
  AttachAndReset();
  const std::string path = files.Write("net.cir", GetParam().bytes);
  // The second argument is evaluated at each paint, so every colour is stored with the number of
  // library calls made by then. That is how the test places the colour changes between the calls.
  PaintWatch panel1(form().Panel1, [this] { return Calls(); });
  LoadFile(path);
  ASSERT_EQ(fx.CallNames(), (std::vector<std::string>{"Corvex_Command", "Corvex_Circ"}));
  EXPECT_EQ(fx.Arg(0), SourcePathFor(files.Path() + "/"));
  EXPECT_EQ(fx.Lines(1), GetParam().lines);
  // Red only around the netlist call: painted after the source-path command, green after it.
  EXPECT_EQ(panel1.paints, (std::vector<PaintWatch::Paint>{{kRed, 1}, {kGreen, 2}}));
  EXPECT_EQ(StoredInputFile(), path);
  EXPECT_TRUE(AppendedStderr().isEmpty());
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

// CR, LF and CR LF each end a line, and a final break opens no further one: "t\n\n\nR1 1 0 1\n\n"
// has five breaks and gives five lines. EndcBeforeControlThenRun passes as with a count of open
// sections: .endc takes it to -1, .control back to 0, so run does not count as inside a section.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadFileTableTest,
    testing::Values(
        FileCase{"CrLf", "t\r\nR1 1 0 1\r\n.end\r\n", {"t", "R1 1 0 1", ".end"}},
        FileCase{"Lf", "t\nR1 1 0 1\n.end\n", {"t", "R1 1 0 1", ".end"}},
        FileCase{"LoneCr", "t\rR1 1 0 1\r.end\r", {"t", "R1 1 0 1", ".end"}},
        FileCase{"NoFinalBreak", "t\nR1 1 0 1\n.end", {"t", "R1 1 0 1", ".end"}},
        FileCase{"MixedBreaks", "t\r\nR1 1 0 1\r.end\n", {"t", "R1 1 0 1", ".end"}},
        FileCase{"EmptyFile", "", {}},
        FileCase{"EmptyLinesKept", "t\n\n\nR1 1 0 1\n\n", {"t", "", "", "R1 1 0 1", ""}},
        FileCase{"LeadingBlanksAndTabsKept",
                 "t\n   R1 1 0 1\n\t.end  \n",
                 {"t", "   R1 1 0 1", "\t.end  "}},
        FileCase{"CommentsKept",
                 "* title\n* run\n*.control\nR1 1 0 1\n",
                 {"* title", "* run", "*.control", "R1 1 0 1"}},
        FileCase{"ControlSectionWithoutRunKept",
                 "t\n.control\n  * run later\n  RUN\n  print v(1)\n.endc\nrun\n",
                 {"t", ".control", "  * run later", "  RUN", "  print v(1)", ".endc", "run"}},
        FileCase{"EndcBeforeControlThenRun",
                 "t\n.endc\n.control\nrun\n.endc\n",
                 {"t", ".endc", ".control", "run", ".endc"}},
        // Bytes that are not valid text go over unchanged, and nothing is said about them.
        FileCase{"NotValidText",
                 "t \xff\xfe\n\xc3\x28 R1\n\x80\x81\n",
                 {"t \xff\xfe", "\xc3\x28 R1", "\x80\x81"}},
        FileCase{"ByteOrderMarkInsideALineKept", "t\nx\xEF\xBB\xBFy\n", {"t", "x\xEF\xBB\xBFy"}}),
    [](const testing::TestParamInfo<FileCase>& instance) {
      // GoogleTest accepts letters, digits and underscores here, and the names within one suite
      // must differ.
      return std::string(instance.param.name);
    });

TEST_F(NetlistLoadingTest, TheDialogOpensInTheStoredFilesDirectory) {
  AttachAndReset();
  const std::string first = files.Write("first.cir", "t\n");
  LoadFile(first);
  // Index 0 is the dialog of the attach, so the first Load file is at 1.
  EXPECT_EQ(dialogs.fileDialogs.at(1).initialDirectory, QString());  // nothing stored yet
  EXPECT_EQ(dialogs.fileDialogs.at(1).filter,
            QStringLiteral("Circuit files|*.cir;*.sp;*.net|all|*.*"));

  // Clears the calls of the first load, so that the count of 0 below speaks for the cancelled
  // dialog alone.
  fx.reset();
  dialogs.AnswerNextFile(std::nullopt);
  Press(form().Button22);  // the hidden duplicate
  EXPECT_EQ(dialogs.fileDialogs.at(2).initialDirectory, QString::fromStdString(files.Path() + "/"));
  EXPECT_EQ(Calls(), 0);  // cancelled: nothing else happens
  EXPECT_EQ(StoredInputFile(), first);
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

TEST_F(NetlistLoadingTest, ADirectoryWithABlankIsSentVerbatim) {
  AttachAndReset();
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(files.PathOf("my nets"))));
  const std::string path = files.Write("my nets/rc.cir", "t\n.end\n");
  LoadFile(path);
  // The blank gets neither quotes nor a backslash, although the list in the command is itself
  // separated by blanks.
  EXPECT_EQ(ArgsOf("Corvex_Command"),
            std::vector<std::string>{SourcePathFor(files.Path() + "/my nets/")});
  EXPECT_EQ(CircCalls(), std::vector<Lines>{(Lines{"t", ".end"})});
}

TEST_F(NetlistLoadingTest, APathThatDoesNotExistIsStillSentAndStored) {
  AttachAndReset();
#if defined(_WIN32)
  // A backslash separates directories too; the system says the folder is missing.
  const QString directory = QStringLiteral("/data/run:2/a b\\");
  const char* reason = "Path not found. (error 3)";
#else
  // A colon and a backslash are characters of a name like any other.
  const QString directory = QStringLiteral("/data/run:2/");
  const char* reason = "No such file or directory";
#endif
  LoadFile("/data/run:2/a b\\x.cir");
  EXPECT_EQ(ArgsOf("Corvex_Command"),
            std::vector<std::string>{"set sourcepath = ( . " + directory.toStdString() + " )"});
  EXPECT_EQ(StoredInputFile(), "/data/run:2/a b\\x.cir");
  EXPECT_EQ(dialogs.errorBoxes,
            QStringList{QStringLiteral("Cannot read the file \"/data/run:2/a b\\x.cir\": ") +
                        QString::fromUtf8(reason)});
  EXPECT_TRUE(CircCalls().empty());
  // The next dialog opens in that file's directory.
  dialogs.AnswerNextFile(std::nullopt);
  Press(form().Button10);
  EXPECT_EQ(dialogs.fileDialogs.back().initialDirectory, directory);
}

// A file that must be refused, with the command the message has to name, in the lower case the
// message uses.
struct RefusalCase {
  const char* name;
  std::string bytes;
  const char* command;
};

class RefusalTest : public NetlistLoadingTest, public testing::WithParamInterface<RefusalCase> {};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

TEST_P(RefusalTest, RefusesTheFileAndSaysWhy) {
  AttachAndReset();
  const std::string path = files.Write("refused.cir", GetParam().bytes);
  PaintWatch panel1(form().Panel1);
  LoadFile(path);
  // The order matters: first the reason, then the note that the load was dropped.
  EXPECT_EQ(
      AppendedStderr(),
      (QStringList{
          QStringLiteral("DError: command %1 found in .control section.").arg(GetParam().command),
          kIgnored}));
  // The source path was set and the file remembered; nothing was handed over.
  EXPECT_EQ(fx.CallNames(), std::vector<std::string>{"Corvex_Command"});
  EXPECT_EQ(StoredInputFile(), path);
  // No paint at all means that the check comes before the panel turns red, not between red and
  // green.
  EXPECT_TRUE(panel1.Colours().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusalTest,
    testing::Values(
        RefusalCase{"IndentedRun", "t\n.control\n  run\n.endc\n", "run"},
        RefusalCase{"CapitalSectionWithTran", "t\n.CONTROL\nRUN\ntran 1u 1m\n.ENDC\n", "tran"},
        RefusalCase{"NestedSections", "t\n.control\n.control\n.endc\nrun\n.endc\n", "run"}),
    [](const testing::TestParamInfo<RefusalCase>& instance) {
      return std::string(instance.param.name);
    });

TEST_F(NetlistLoadingTest, ByteOrderMarkIsRemovedAndTheUserTold) {
  AttachAndReset();
  const std::string path = files.Write("bom.cir", "\xEF\xBB\xBFtitle\r\nR1 1 0 1\r\n");
  LoadFile(path);
  EXPECT_EQ(CircCalls(), std::vector<Lines>{(Lines{"title", "R1 1 0 1"})});
  EXPECT_EQ(AppendedStderr(),
            QStringList{QString::fromStdString(
                "DWarning: UTF-8 byte-order mark removed from line 1 of " + path)});
}

TEST_F(NetlistLoadingTest, ALineWithANulByteRefusesTheFile) {
  AttachAndReset();
  // Not "nul.cir": on Windows that names the null device, whatever the extension.
  const std::string path =
      files.Write("nul-byte.cir", std::string("title\nR1 1\0 0 1\n.end\n", 21));
  PaintWatch panel1(form().Panel1);
  LoadFile(path);
  EXPECT_EQ(
      AppendedStderr(),
      (QStringList{QString::fromStdString("DError: NUL byte in line 2 of " + path), kIgnored}));
  EXPECT_EQ(fx.CallNames(), std::vector<std::string>{"Corvex_Command"});
  EXPECT_EQ(StoredInputFile(), path);
  EXPECT_TRUE(panel1.Colours().empty());
}

TEST_F(NetlistLoadingTest, AHundredMegabyteFileIsHandedOverWhole) {
  AttachAndReset();
  // About 1.6 million lines of 64 characters.
  const std::string line(63, 'r');
  std::string bytes = "title\n";
  // 104857600 / 64 = 1638400 lines, each of 63 letters and a line feed.
  const std::size_t count = 100 * 1024 * 1024 / 64;
  // The title line and ".end" add 10 bytes to the repeated lines, so 16 spare bytes are enough to
  // build the text without moving it.
  bytes.reserve(count * 64 + 16);
  for (std::size_t i = 0; i < count; ++i) bytes.append(line).push_back('\n');
  bytes.append(".end");
  const std::string path = files.Write("big.cir", bytes);
  bytes = std::string();
  LoadFile(path);
  ASSERT_EQ(fx.count_calls("Corvex_Circ"), 1);
  const int circ = fx.find_call("Corvex_Circ", 0);
  // The repeated lines have the indexes 1 to count, between the title at 0 and ".end" at count +
  // 1. That makes count + 2 lines, 1638402 here.
  ASSERT_EQ(fx.call_line_count(circ), static_cast<int>(count + 2));
  EXPECT_STREQ(fx.call_line(circ, 0), "title");
  EXPECT_EQ(std::string(fx.call_line(circ, 1)), line);
  EXPECT_EQ(std::string(fx.call_line(circ, static_cast<int>(count))), line);
  EXPECT_STREQ(fx.call_line(circ, static_cast<int>(count + 1)), ".end");
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

TEST_F(NetlistLoadingTest, ATenMegabyteLineIsHandedOverWhole) {
  AttachAndReset();
  // 10485762 characters with the leading "* ". The line ends in CR LF, so the comparison below
  // also shows that the CR is taken off a line of this length.
  const std::string longLine = "* " + std::string(10 * 1024 * 1024, 'x');
  const std::string path = files.Write("long.cir", "title\n" + longLine + "\r\n.end\n");
  LoadFile(path);
  const int circ = fx.find_call("Corvex_Circ", 0);
  ASSERT_GE(circ, 0);
  ASSERT_EQ(fx.call_line_count(circ), 3);
  EXPECT_EQ(std::string(fx.call_line(circ, 1)), longLine);
  EXPECT_STREQ(fx.call_line(circ, 2), ".end");
}

TEST_F(NetlistLoadingTest, AFileThatCannotBeReadIsReportedByTheGeneralErrorReport) {
  CX_SKIP_WITHOUT_POSIX_FILES();
  AttachAndReset();
  const std::string locked = files.Write("locked.cir", "t\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const std::string pipe = files.PathOf("pipe.cir");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string removed = files.Write("removed.cir", "t\n");
  ASSERT_EQ(std::remove(removed.c_str()), 0);  // gone after it was chosen
  struct Case {
    std::string path;
    const char* failure;
    bool unprivileged;  // root could read the locked file
  };
  const Case cases[] = {
      {locked, "Permission denied", true},
      {files.Path(), "Is a directory", false},
      {removed, "No such file or directory", false},
      {pipe, "not a regular file", false},  // and no wait for a writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fx.reset();
    dialogs.errorBoxes.clear();
    PaintWatch panel1(form().Panel1);
    if (c.unprivileged) {
      ASSERT_EQ(::chmod(files.Path().c_str(), 0755), 0);
      netlist_test::WithoutRootPrivilege unprivileged;
      LoadFile(c.path);
    } else {
      LoadFile(c.path);
    }
    EXPECT_EQ(dialogs.errorBoxes, QStringList{QString::fromStdString("Cannot read the file \"" +
                                                                     c.path + "\": " + c.failure)});
    // The source path was set and the file remembered before the reading failed.
    const QString directory = DirectoryPart(QString::fromStdString(c.path));
    EXPECT_EQ(ArgsOf("Corvex_Command"),
              std::vector<std::string>{SourcePathFor(directory.toStdString())});
    EXPECT_EQ(StoredInputFile(), c.path);
    EXPECT_EQ(Calls(), 1);  // nothing handed over
    EXPECT_TRUE(panel1.Colours().empty());
    EXPECT_EQ(TForm1::PanelColour(form().Panel1), kGreen);
  }
  EXPECT_TRUE(AppendedStderr().isEmpty());
  // The window carries on.
  LoadFile(files.Write("fine.cir", "t\n"));
  EXPECT_EQ(CircCalls(), std::vector<Lines>{Lines{"t"}});
}

TEST_F(NetlistLoadingTest, LoadFileResultOfOneDetachesOnlyAfterAnExitRequest) {
  AttachAndReset();
  const std::string path = files.Write("net.cir", "t\n");
  // A result of 1 with no exit request before it: the load counts as done and the library stays
  // attached.
  fx.set_result("Corvex_Circ", 1);
  LoadFile(path);
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_TRUE(AppendedStdout().isEmpty());

  ScriptExitAndFailure("Corvex_Circ", true);
  // Created after the first load, so it holds the colours of the second one alone. Panel1 must
  // return to green even when the call ends in a detach.
  PaintWatch panel1(form().Panel1);
  LoadFile(path);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_EQ(AppendedStdout(), QStringList{QStringLiteral("DNote: corvex.dll detached")});
  EXPECT_EQ(panel1.Colours(), kRedThenGreen);
}

TEST_F(NetlistLoadingTest, SourceFileSendsTheStoredNameUnchanged) {
  AttachAndReset();
  PaintWatch panel1(form().Panel1);
  Press(form().Button2);  // nothing stored yet
  form().SettingsFile->WriteString("Input", "File", "\"/nets/a b.cir\"");
  Press(form().Button20);  // the hidden duplicate
  // With nothing stored the command still goes out, as "source " with its trailing blank. Quotes
  // that are part of the stored value are sent along with it.
  EXPECT_EQ(ArgsOf("Corvex_Command"),
            (std::vector<std::string>{"source ", "source \"/nets/a b.cir\""}));
  EXPECT_EQ(Calls(), 2);                      // no source-path command
  EXPECT_EQ(dialogs.fileDialogs.size(), 1u);  // only the attach's: no dialog
  EXPECT_TRUE(panel1.Colours().empty());
}

TEST_F(NetlistLoadingTest, SourceFileSourcesTheFileLoadFileRemembered) {
  AttachAndReset();
  // Load file refuses this netlist for its run line but remembers its name. Source file then sends
  // the name without looking into the file.
  const std::string path = files.Write("refused.cir", ".control\nrun\n.endc\n");
  LoadFile(path);
  fx.reset();
  Press(form().Button2);
  EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>{"source " + path});
}

TEST_F(NetlistLoadingTest, SourceFileResultOfOneDetachesOnlyAfterAnExitRequest) {
  AttachAndReset();
  fx.set_result("Corvex_Command", 1);
  Press(form().Button2);
  EXPECT_EQ(AttachmentState(), "Attached");
  // Replaces the plain result of 1 from above with one that follows an exit request, the condition
  // under which the second press detaches.
  ScriptExitAndFailure("Corvex_Command", false);
  Press(form().Button2);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_EQ(AppendedStderr(), QStringList{QStringLiteral("DError: corvex.dll detached")});
}

// The library asks from its own thread to be unloaded at once while a dialog is open: the
// handler reports that once, as its guard at the start would, and does nothing more.
TEST_F(NetlistLoadingTest, ADetachWhileADialogIsOpenIsReportedOnceAndNothingFollows) {
  const std::string missing = files.PathOf("missing.cir");  // read, it would raise an error box
  for (QPushButton* button : {form().Button19, form().Button10, form().Button18}) {
    SCOPED_TRACE(button->text().toStdString());
    // Each round ends detached, so the next one has to attach again before its button gets as far
    // as a dialog.
    AttachAndReset();
    form().SettingsFile->WriteString("Input", "File", "/nets/kept.cir");
    // Stderr gathers lines over all rounds; mid(before) picks out those of the current press.
    const qsizetype before = StderrLines().size();
    dialogs.AnswerNextFile(QString::fromStdString(missing), [&] {
      fx.add_exit("thread", 0, true, false);
      EXPECT_TRUE(fx.run_thread("thread"));
      // The thread must have finished before the texts are drained, or its detach might not have
      // been posted yet and the order of the two lines would depend on timing.
      fx.join_threads();
      form().DrainPostedTexts();  // a dialog's own event loop shows what is posted meanwhile
    });
    Press(button);
    EXPECT_EQ(StderrLines().mid(before),
              (QStringList{QStringLiteral("DError: corvex.dll detached"), kNotAttached}));
    EXPECT_EQ(AttachmentState(), "Detached");
    // The chosen name is dropped: the handler checks the attachment again after the dialog and
    // before it stores anything.
    EXPECT_EQ(StoredInputFile(), "/nets/kept.cir");
    EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
  }
}

TEST_F(NetlistLoadingTest, WhileNotAttachedTheyOnlyReport) {
  form().SettingsFile->WriteString("Input", "File", "/nets/kept.cir");
  for (QPushButton* button :
       {form().Button10, form().Button2, form().Button6, form().Button22, form().Button20}) {
    SCOPED_TRACE(button->text().toStdString());
    const qsizetype before = StderrLines().size();
    Press(button);
    EXPECT_EQ(StderrLines().mid(before), QStringList{kNotAttached});
  }
  // Load file and its duplicate are among the buttons pressed, so the check for an attached
  // library comes before the dialog opens.
  EXPECT_TRUE(dialogs.fileDialogs.empty());
  EXPECT_EQ(StoredInputFile(), "/nets/kept.cir");
}

}  // namespace
