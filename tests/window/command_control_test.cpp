// The command box, the background buttons, the background query, Clear output, Set Bkpt and CM
// File Path, against the fixture library.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>

#include "bench_harness.h"

namespace {

using CommandBoxTest = BenchTest;
using ControlButtonsTest = BenchTest;

// The whole line the window adds to its stderr pane when an action needs the library and none is
// attached. Tests compare complete line lists with it, so an extra line fails them as surely as a
// missing one.
const QString kNotAttached = QStringLiteral("DError: corvex not attached");

TEST_F(CommandBoxTest, AnEmptyCommandIsSentAsAnEmptyString) {
  AttachAndReset();
  EnterCommand(QString());
  // This has to stop the test on failure, because the next lines read call 0, which exists only if
  // the command was sent. AttachAndReset dropped the calls of the attach, so the command is the
  // first one recorded.
  ASSERT_EQ(fx.CallNames(), std::vector<std::string>{"Corvex_Command"});
  ASSERT_NE(fx.call_arg(0, 0), nullptr);  // an empty string, not a null pointer
  EXPECT_EQ(fx.Arg(0), "");
  // A list holding one empty string, not an empty list: the blank command takes up a history entry
  // too.
  EXPECT_EQ(History(), QStringList{QString()});
}

TEST_F(CommandBoxTest, EveryTextJoinsTheHistoryAndTheFieldEmpties) {
  AttachAndReset();
  // A repeat, a blank and a text with outer spaces, so that dropping duplicates, skipping blanks
  // or trimming would each show up in the history or in the arguments sent.
  const QStringList texts = {QStringLiteral("print v(1)"), QStringLiteral("print v(1)"), QString(),
                             QStringLiteral("  set x = 1  ")};
  for (const QString& text : texts) {
    EnterCommand(text);
    // Checked on each pass, since typing adds to whatever the field still holds and a leftover
    // would spoil the next command.
    EXPECT_EQ(form().ComboBox3->currentText(), QString());
  }
  EXPECT_EQ(History(), texts);
  EXPECT_EQ(ArgsOf("Corvex_Command"),
            (std::vector<std::string>{"print v(1)", "print v(1)", "", "  set x = 1  "}));
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

TEST_F(CommandBoxTest, APickedHistoryEntryIsSent) {
  AttachAndReset();
  EnterCommand(QStringLiteral("first"));
  EnterCommand(QStringLiteral("second"));
  // Forgets the library calls only. The history keeps "first" at index 0 and "second" at index 1.
  fx.reset();
  form().ComboBox3->setCurrentIndex(0);  // as a pick from the drop-down list does
  QTest::keyClick(form().ComboBox3, Qt::Key_Return);
  EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>{"first"});
  // Sending a picked entry appends it again; it is neither moved nor merged with the entry it came
  // from.
  EXPECT_EQ(History(), (QStringList{"first", "second", "first"}));
  EXPECT_EQ(form().ComboBox3->currentIndex(), -1);  // nothing stays picked for the next one

  // Picked with the arrow key in the box itself.
  QTest::keyClick(form().ComboBox3, Qt::Key_Down);
  // Key_Down steps on from the current index, so it reaches 0 only because the last send left it
  // at -1. Had 0 stayed picked, the key would have moved to "second".
  ASSERT_EQ(form().ComboBox3->currentIndex(), 0);
  QTest::keyClick(form().ComboBox3, Qt::Key_Return);
  // The record has run on since the reset, so it holds one "first" from the pick and one from the
  // arrow key.
  EXPECT_EQ(ArgsOf("Corvex_Command"), (std::vector<std::string>{"first", "first"}));
}

TEST_F(CommandBoxTest, APickedEntryTypedOverSendsWhatWasTyped) {
  AttachAndReset();
  EnterCommand(QStringLiteral("tran 1u 1m"));
  fx.reset();
  form().ComboBox3->setCurrentIndex(0);
  // With everything selected, the first typed character replaces the picked text; otherwise the
  // typing would be mixed into it.
  form().ComboBox3->lineEdit()->selectAll();
  TypeIntoCommandBox(QStringLiteral("tran 1u 2m"));
  QTest::keyClick(form().ComboBox3, Qt::Key_Return);
  EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>{"tran 1u 2m"});
  // The picked entry keeps its own text, and what was typed over it becomes a new entry.
  EXPECT_EQ(History(), (QStringList{"tran 1u 1m", "tran 1u 2m"}));
}

TEST_F(CommandBoxTest, TheTextIsSentAsTypedWithoutCompletionFromTheHistory) {
  AttachAndReset();
  EnterCommand(QStringLiteral("bg_run"));
  fx.reset();
  // "b" is a prefix of the stored "bg_run". The default completer of an editable QComboBox would
  // fill in the rest inline, and Return would then send "bg_run".
  EnterCommand(QStringLiteral("b"));
  EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>{"b"});
}

// A long pasted line reaches the library whole, not cut at the text field's usual limit.
TEST_F(CommandBoxTest, APastedCommandOfAHundredThousandCharactersIsSentWhole) {
  AttachAndReset();
  std::string command = "echo ";
  for (int i = 0; command.size() < 100000; ++i) command += std::to_string(i % 10);
  QGuiApplication::clipboard()->setText(QString::fromStdString(command));
  form().ComboBox3->setFocus();
  QTest::keyClick(form().ComboBox3, Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(form().ComboBox3->currentText().size(), static_cast<qsizetype>(command.size()));
  QTest::keyClick(form().ComboBox3, Qt::Key_Return);
  EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>{command});
  EXPECT_EQ(History(), QStringList{QString::fromStdString(command)});
}

TEST_F(CommandBoxTest, WhileNotAttachedItStillRecordsFlashesAndEmpties) {
  TypeIntoCommandBox(QStringLiteral("op"));
  // Installed after the typing, so the colours recorded belong to the Return key alone.
  PaintWatch panel1(form().Panel1);
  QTest::keyClick(form().ComboBox3, Qt::Key_Return);
  EXPECT_EQ(panel1.Colours(), kRedThenGreen);
  EXPECT_EQ(History(), QStringList{QStringLiteral("op")});
  EXPECT_EQ(AppendedStderr(), QStringList{kNotAttached});
  EXPECT_EQ(form().ComboBox3->currentText(), QString());
  EXPECT_EQ(TForm1::PanelColour(form().Panel1), kGreen);
}

TEST_F(CommandBoxTest, ReturnWithAnyModifierAndKeypadEnterSend) {
  AttachAndReset();
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
      {Qt::Key_Return, Qt::NoModifier},
      {Qt::Key_Return, Qt::ShiftModifier},
      {Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier},
      {Qt::Key_Enter, Qt::KeypadModifier},
  };
  // Serves as both the expected number of calls and the paint mark. The record is not reset
  // between keys, so the first key gives red at 0 and green at 1, and the fourth gives red at 3
  // and green at 4.
  int sent = 0;
  for (const auto& [key, modifiers] : keys) {
    SCOPED_TRACE(sent);
    TypeIntoCommandBox(QStringLiteral("echo"));
    PaintWatch panel1(form().Panel1, [this] { return Calls(); });
    QTest::keyClick(form().ComboBox3, key, modifiers);
    ++sent;
    EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>(sent, "echo"));
    // Red painted before the call, green after it.
    EXPECT_EQ(panel1.paints, (std::vector<PaintWatch::Paint>{{kRed, sent - 1}, {kGreen, sent}}));
  }
}

TEST_F(CommandBoxTest, AnyOtherKeyChangesNothing) {
  AttachAndReset();
  // Ctrl+M is among them because it stands for the carriage return character, yet it must not
  // count as Return.
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
      {Qt::Key_A, Qt::NoModifier},      {Qt::Key_A, Qt::ControlModifier},
      {Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_Space, Qt::ShiftModifier},
      {Qt::Key_Tab, Qt::NoModifier},    {Qt::Key_M, Qt::ControlModifier},
      {Qt::Key_F1, Qt::AltModifier},    {Qt::Key_Backspace, Qt::NoModifier},
  };
  for (const auto& [key, modifiers] : keys) {
    SCOPED_TRACE(key);
    PaintWatch panel1(form().Panel1);
    // Focus is set again for each key, because Tab may have moved it to another widget.
    form().ComboBox3->setFocus();
    QTest::keyClick(form().ComboBox3, key, modifiers);
    EXPECT_TRUE(panel1.Colours().empty());
  }
  // Nothing is reset inside the loop, so this one check covers all the keys, as do the two after
  // it.
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(form().ComboBox3->count(), 0);
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

TEST_F(CommandBoxTest, AResultOfOneWithAPendingExitRequestDetaches) {
  for (const bool asNote : {true, false}) {
    SCOPED_TRACE(asNote);
    // Each pass needs its own attach, since the pass before it ended detached.
    AttachAndReset();
    ScriptExitAndFailure("Corvex_Command", asNote);
    // The panes keep their lines from one pass to the next. Taking the sizes after the attach lets
    // mid() return only what this command added.
    const qsizetype stdoutBefore = StdoutLines().size();
    const qsizetype stderrBefore = StderrLines().size();
    PaintWatch panel1(form().Panel1);
    EnterCommand(QStringLiteral("quit"));
    EXPECT_EQ(AttachmentState(), "Detached");
    EXPECT_EQ(panel1.Colours(), kRedThenGreen);
    const QStringList note = {QStringLiteral("DNote: corvex.dll detached")};
    const QStringList error = {QStringLiteral("DError: corvex.dll detached")};
    // The flag of the exit request picks the pane: a note gives one DNote line on stdout and
    // nothing on stderr, and otherwise one DError line goes to stderr and stdout stays as it was.
    EXPECT_EQ(StdoutLines().mid(stdoutBefore), asNote ? note : QStringList{});
    EXPECT_EQ(StderrLines().mid(stderrBefore), asNote ? QStringList{} : error);

    EnterCommand(QStringLiteral("print v(1)"));
    EXPECT_EQ(StderrLines().last(), kNotAttached);
  }
}

TEST_F(CommandBoxTest, AResultOfOneWithoutAnExitRequestChangesNothing) {
  AttachAndReset();
  // The same result of 1 as in the exit test, but with no exit request. The result alone must not
  // detach.
  fx.set_result("Corvex_Command", 1);
  PaintWatch panel1(form().Panel1);
  EnterCommand(QStringLiteral("bad command"));
  EXPECT_EQ(AttachmentState(), "Attached");
  EXPECT_EQ(panel1.Colours(), kRedThenGreen);
  EXPECT_TRUE(AppendedStdout().isEmpty());
  EXPECT_TRUE(AppendedStderr().isEmpty());
  // A second command shows that the library is still called after the failed one.
  EnterCommand(QStringLiteral("next"));
  EXPECT_EQ(ArgsOf("Corvex_Command"), (std::vector<std::string>{"bad command", "next"}));
}

// A button and the command it sends. The pointer to member lets one constant table serve every
// test, although the form it applies to is known only at run time.
struct FixedCommand {
  QPushButton* TForm1::*button;
  const char* command;
};

// Halt and resume each have two buttons, which must behave alike.
const FixedCommand kFixedCommands[] = {
    {&TForm1::Button12, "bg_run"},    {&TForm1::Button13, "bg_halt"},
    {&TForm1::Button23, "bg_halt"},   {&TForm1::Button14, "bg_resume"},
    {&TForm1::Button24, "bg_resume"},
};

TEST_F(ControlButtonsTest, BackgroundButtonsSendTheirCommandWithPanel1Red) {
  AttachAndReset();
  for (const FixedCommand& row : kFixedCommands) {
    SCOPED_TRACE(row.command);
    // Reset for each row, so the paint marks are 0 before the call and 1 after it whatever the
    // row.
    fx.reset();
    PaintWatch panel1(form().Panel1, [this] { return Calls(); });
    Press(form().*row.button);
    EXPECT_EQ(ArgsOf("Corvex_Command"), std::vector<std::string>{row.command});
    EXPECT_EQ(panel1.paints, (std::vector<PaintWatch::Paint>{{kRed, 0}, {kGreen, 1}}));
  }
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

// Differs from the command box, which flashes Panel1 even when nothing is attached.
TEST_F(ControlButtonsTest, BackgroundButtonsWhileNotAttachedOnlyReport) {
  for (const FixedCommand& row : kFixedCommands) {
    SCOPED_TRACE(row.command);
    PaintWatch panel1(form().Panel1);
    const qsizetype before = StderrLines().size();
    Press(form().*row.button);
    EXPECT_EQ(StderrLines().mid(before), QStringList{kNotAttached});
    EXPECT_TRUE(panel1.Colours().empty());  // Panel1 is not touched
  }
}

TEST_F(ControlButtonsTest, BackgroundRunFailingAfterAnExitRequestDetaches) {
  AttachAndReset();
  ScriptExitAndFailure("Corvex_Command", true);
  PaintWatch panel1(form().Panel1);
  Press(form().Button12);
  EXPECT_EQ(AttachmentState(), "Detached");
  EXPECT_EQ(AppendedStdout(), QStringList{QStringLiteral("DNote: corvex.dll detached")});
  EXPECT_EQ(panel1.Colours(), kRedThenGreen);
}

TEST_F(ControlButtonsTest, BackgroundQueryShowsTheAnswerInItsCaption) {
  Press(form().Button11);
  EXPECT_EQ(AppendedStderr(), QStringList{kNotAttached});
  EXPECT_EQ(form().Button11->text(), QStringLiteral("bg"));

  AttachAndReset();
  PaintWatch panel1(form().Panel1);
  fx.set_running(true);
  Press(form().Button11);
  EXPECT_EQ(form().Button11->text(), QStringLiteral("bgT"));
  fx.set_running(false);
  Press(form().Button11);
  // "bgF" and not "bgTF": the caption is built afresh from "bg" for each answer.
  EXPECT_EQ(form().Button11->text(), QStringLiteral("bgF"));
  // The query uses its own entry point and not Corvex_Command, and it leaves Panel1 unpainted.
  EXPECT_EQ(fx.CallNames(), (std::vector<std::string>{"Corvex_running", "Corvex_running"}));
  EXPECT_TRUE(panel1.Colours().empty());
}

TEST_F(ControlButtonsTest, ClearOutputEmptiesThePanesAndResetsTheLabels) {
  TForm1& f = form();
  f.Memo1->AppendLine(QStringLiteral("out"));
  f.Memo2->AppendLine(QStringLiteral("err"));
  f.Label3->setText(QStringLiteral("a long status text that was shown"));
  f.Label4->setText(QStringLiteral("Reference value 1.0e-3"));
  f.ComboBox3->addItem(QStringLiteral("kept"));
  f.Label5->setText(QStringLiteral("17"));
  TForm1::SetPanelColour(f.Panel2, kRed);

  Press(f.Button15);  // nothing is attached: it works all the same
  EXPECT_EQ(f.Memo1->LineCount(), 0);
  EXPECT_EQ(f.Memo2->LineCount(), 0);
  // Checked besides the line count, since a pane holding a single blank line would also read as
  // empty text.
  EXPECT_TRUE(f.Memo1->toPlainText().isEmpty());
  EXPECT_TRUE(f.Memo2->toPlainText().isEmpty());
  EXPECT_EQ(f.Label3->text(), QStringLiteral("Status                     "));
  EXPECT_EQ(f.Label4->text(), QStringLiteral("Reference value            "));
  // The captions are padded with spaces to one width: "Status" is 6 characters plus 21 spaces, and
  // "Reference value" is 15 plus 12.
  EXPECT_EQ(f.Label3->text().size(), 27);
  EXPECT_EQ(f.Label4->text().size(), 27);
  // Everything else stays.
  EXPECT_EQ(History(), QStringList{QStringLiteral("kept")});
  EXPECT_EQ(f.Label5->text(), QStringLiteral("17"));
  EXPECT_EQ(TForm1::PanelColour(f.Panel2), kRed);
  EXPECT_EQ(TForm1::PanelColour(f.Panel1), kGreen);

  // The next line is the first line of the pane.
  f.Memo2->AppendLine(QStringLiteral("after"));
  // A blank line left behind by the clearing would show up here in front of "after".
  EXPECT_EQ(StderrLines(), QStringList{QStringLiteral("after")});
}

// One text for the time field and its expected outcome. The two results are separate because "0"
// and "-1" are valid numbers that are still not sent, and raise no error either.
struct BreakpointCase {
  const char* text;
  std::optional<double> sent;  // nothing: no call
  bool invalid;                // the general error report shows "<text>" is an invalid float
};

TEST_F(ControlButtonsTest, SetBreakpointConvertsTheTimeAndSendsOnlyPositiveValues) {
  AttachAndReset();
  // Outer spaces are accepted and inner ones are not. "1e999" is too large for a double, and the
  // words for infinity and not-a-number are refused as well.
  const BreakpointCase cases[] = {
      {"time", std::nullopt, true}, {"0", std::nullopt, false},    {"-1", std::nullopt, false},
      {"1e-3", 0.001, false},       {" 2.5 ", 2.5, false},         {"+4E1", 40.0, false},
      {"", std::nullopt, true},     {"1,5", std::nullopt, true},   {"inf", std::nullopt, true},
      {"nan", std::nullopt, true},  {"1e999", std::nullopt, true}, {"1 000", std::nullopt, true},
  };
  for (const BreakpointCase& c : cases) {
    SCOPED_TRACE(c.text);
    fx.reset();
    dialogs.errorBoxes.clear();
    const qsizetype stderrBefore = StderrLines().size();
    form().Editt->setText(QString::fromUtf8(c.text));
    Press(form().Button16);
    if (c.sent) {
      ASSERT_EQ(fx.CallNames(), std::vector<std::string>{"Corvex_SetBkpt"});
      EXPECT_EQ(fx.call_time(0), *c.sent);
    } else {
      EXPECT_EQ(Calls(), 0);
    }
    // The report quotes the text exactly as entered, so the empty field gives "" is an invalid
    // float.
    const QStringList expectedBoxes =
        c.invalid ? QStringList{QStringLiteral("\"%1\" is an invalid float").arg(c.text)}
                  : QStringList{};
    EXPECT_EQ(dialogs.errorBoxes, expectedBoxes);
    EXPECT_EQ(StderrLines().size(), stderrBefore);  // no message of its own
  }
  // The window carries on after the error report; the hidden duplicate runs the same handler.
  form().Editt->setText(QStringLiteral("3"));
  // The last case, "1 000", made no call after its reset, so this press accounts for the only one
  // in the record.
  Press(form().Button25);
  EXPECT_EQ(fx.CallNames(), std::vector<std::string>{"Corvex_SetBkpt"});
  EXPECT_EQ(fx.call_time(0), 3.0);
}

TEST_F(ControlButtonsTest, SetBreakpointReadsTheDecimalSeparatorOfTheNumberFormat) {
  AttachAndReset();
  // A default-constructed QLocale copies the current default, which is kept here to be put back.
  const QLocale previous;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  form().Editt->setText(QStringLiteral("1,5"));
  Press(form().Button16);
  form().Editt->setText(QStringLiteral("1.5"));
  Press(form().Button16);
  // Restored before the ASSERT below, which leaves the function on failure and would otherwise let
  // the German format reach later tests.
  QLocale::setDefault(previous);
  // Two presses but one call: "1,5" is sent as 1.5, while "1.5" is refused under this format.
  ASSERT_EQ(fx.CallNames(), std::vector<std::string>{"Corvex_SetBkpt"});
  EXPECT_EQ(fx.call_time(0), 1.5);
  EXPECT_EQ(dialogs.errorBoxes, QStringList{QStringLiteral("\"1.5\" is an invalid float")});
}

TEST_F(ControlButtonsTest, SetBreakpointWhileNotAttachedOnlyReports) {
  // An invalid and a valid text give the same report and no error box, so the attachment is
  // checked before the text is converted.
  for (const char* text : {"time", "1e-3"}) {
    form().Editt->setText(QString::fromUtf8(text));
    const qsizetype before = StderrLines().size();
    Press(form().Button16);
    EXPECT_EQ(StderrLines().mid(before), QStringList{kNotAttached}) << text;
  }
  EXPECT_TRUE(dialogs.errorBoxes.isEmpty());
}

TEST_F(ControlButtonsTest, CodeModelPathPassesTheChosenFilesDirectory) {
  AttachAndReset();
  const std::pair<const char*, const char*> cases[] = {
    {"/home/user/code models/input.txt", "/home/user/code models/"},
#if defined(_WIN32)
    {"/data/run:2/in\\put.txt", "/data/run:2/in\\"},
    {"D:\\models\\input.txt", "D:\\models\\"},
#else
    {"/data/run:2/in\\put.txt", "/data/run:2/"},
    {"D:\\models\\input.txt", ""},
#endif
    {"input.txt", ""},
  };
  for (const auto& [chosen, directory] : cases) {
    SCOPED_TRACE(chosen);
    fx.reset();
    dialogs.AnswerNextFile(QString::fromUtf8(chosen));
    Press(form().Button19);
    ASSERT_EQ(fx.CallNames(), std::vector<std::string>{"cxCM_Input_Path"});
    EXPECT_EQ(fx.Arg(0), directory);
  }
  const FileDialogSpec& shown = dialogs.fileDialogs.back();
  EXPECT_EQ(shown.title, QStringLiteral("Search for file path"));
  EXPECT_EQ(shown.defaultExtension, QStringLiteral(".txt"));
  EXPECT_EQ(shown.fileName, QStringLiteral("*.*"));
  EXPECT_EQ(shown.filter, QString());
  EXPECT_TRUE(AppendedStderr().isEmpty());

  // Cancelled, from the hidden duplicate: nothing is passed.
  fx.reset();
  dialogs.AnswerNextFile(std::nullopt);
  Press(form().Button28);
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(dialogs.fileDialogs.size(), 1 + std::size(cases) + 1);  // the attach's, then ours
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

TEST_F(ControlButtonsTest, CodeModelPathReportsALibraryWithoutIt) {
  AttachAndReset(CX_FIXTURE_NO_CMPATH_PATH);
  Press(form().Button19);
  EXPECT_EQ(AppendedStderr(),
            QStringList{QStringLiteral("DError: corvex_GetCMPath is not available")});
  // The entry point is looked for before the user is asked for a file, so no file dialog follows.
  EXPECT_TRUE(dialogs.fileDialogs.size() == 1);  // only the library dialog of the attach
  EXPECT_EQ(Calls(), 0);
}

TEST_F(ControlButtonsTest, CodeModelPathWhileNotAttachedOnlyReports) {
  Press(form().Button19);
  EXPECT_EQ(AppendedStderr(), QStringList{kNotAttached});
  // Without an attachment the handler stops before it opens the dialog.
  EXPECT_TRUE(dialogs.fileDialogs.empty());
}

}  // namespace
