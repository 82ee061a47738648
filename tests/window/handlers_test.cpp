// Wiring of the buttons, the hidden duplicates, the not-attached guards, Detach with nothing
// attached and the general error report.
#include <QComboBox>
#include <QLineEdit>
#include <thread>

#include "window_harness.h"

namespace {

using HandlersTest = WindowTest;
using HandlersDeathTest = WindowTest;

// The call is made on a second thread inside the child process of the death test. The abort ends
// that whole child, so join() never returns there, and the message is matched against what the
// child wrote to standard error. The "threadsafe" style starts the test program afresh for the
// child instead of merely forking, which matters because a fork copies only the calling thread.
TEST_F(HandlersDeathTest, AHandlerCalledFromAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([this] { form().Button15Click(); }).join(),
               "Button15Click may run only on the window's thread");
}

// Compares the form's table with a list written out by hand, in order. Buttons 1 to 19 each have a
// handler of their own; 20 to 28 borrow one of those, for example Button21 runs Button5Click. A
// new button needs a row in both tables, at the same position.
TEST_F(HandlersTest, EveryButtonRunsTheHandlerOfItsTable) {
  using Handler = void (TForm1::*)();
  struct Row {
    QPushButton* TForm1::*button;
    Handler handler;
  };
  const Row expected[] = {
      {&TForm1::Button1, &TForm1::Button1Click},   {&TForm1::Button2, &TForm1::Button2Click},
      {&TForm1::Button3, &TForm1::Button3Click},   {&TForm1::Button4, &TForm1::Button4Click},
      {&TForm1::Button5, &TForm1::Button5Click},   {&TForm1::Button6, &TForm1::Button6Click},
      {&TForm1::Button7, &TForm1::Button7Click},   {&TForm1::Button8, &TForm1::Button8Click},
      {&TForm1::Button9, &TForm1::Button9Click},   {&TForm1::Button10, &TForm1::Button10Click},
      {&TForm1::Button11, &TForm1::Button11Click}, {&TForm1::Button12, &TForm1::Button12Click},
      {&TForm1::Button13, &TForm1::Button13Click}, {&TForm1::Button14, &TForm1::Button14Click},
      {&TForm1::Button15, &TForm1::Button15Click}, {&TForm1::Button16, &TForm1::Button16Click},
      {&TForm1::Button17, &TForm1::Button17Click}, {&TForm1::Button18, &TForm1::Button18Click},
      {&TForm1::Button19, &TForm1::Button19Click}, {&TForm1::Button20, &TForm1::Button2Click},
      {&TForm1::Button21, &TForm1::Button5Click},  {&TForm1::Button22, &TForm1::Button10Click},
      {&TForm1::Button23, &TForm1::Button13Click}, {&TForm1::Button24, &TForm1::Button14Click},
      {&TForm1::Button25, &TForm1::Button16Click}, {&TForm1::Button26, &TForm1::Button17Click},
      {&TForm1::Button27, &TForm1::Button18Click}, {&TForm1::Button28, &TForm1::Button19Click},
  };
  const auto& table = TForm1::Buttons();
  // Fatal, because the loop uses one index for both tables.
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The index counts from zero, so a failure traced as 19 concerns Button20. Member pointers
    // have no readable printed form, which makes this number the only clue.
    SCOPED_TRACE(i);
    EXPECT_TRUE(table[i].button == expected[i].button);
    EXPECT_TRUE(table[i].handler == expected[i].handler);
  }
}

// The hidden buttons take the focus and are pressed with Space.
TEST_F(HandlersTest, HiddenDetachIsPressedFromTheKeyboard) {
  form().Button21->setFocus(Qt::TabFocusReason);
  QTest::keyClick(form().Button21, Qt::Key_Space);
  EXPECT_EQ(AppendedStdout(), QStringList{QStringLiteral("DNote: corvex.dll detached")});
  EXPECT_TRUE(AppendedStderr().isEmpty());
}

// The caption and hint of Button28 speak of attaching, but its table entry is Button19Click. The
// refusal and the absence of a dialog together tell the two handlers apart.
TEST_F(HandlersTest, HiddenInitRunsTheCodeModelPathHandlerNotTheAttach) {
  QTest::keyClick(form().Button28, Qt::Key_Space);
  EXPECT_EQ(AppendedStderr(), QStringList{QStringLiteral("DError: corvex not attached")});
  EXPECT_TRUE(dialogs.fileDialogs.empty());  // the attach would have opened the library dialog
}

TEST_F(HandlersTest, EveryHiddenButtonAcceptsTheFocusAndSpace) {
  for (QPushButton* button :
       {form().Button20, form().Button21, form().Button22, form().Button23, form().Button24,
        form().Button25, form().Button26, form().Button27, form().Button28}) {
    SCOPED_TRACE(button->text().toStdString());
    // The policy is a set of bits, so the test asks for the Tab bit and accepts policies that also
    // allow a click or the wheel.
    EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(button->isEnabled());
    int clicks = 0;
    auto connection = QObject::connect(button, &QPushButton::clicked, [&clicks] { ++clicks; });
    QTest::keyClick(button, Qt::Key_Space);
    // The lambda refers to a counter that lives for one round only, so the connection must be gone
    // before the round ends. The button's own handler stays connected and runs as well.
    QObject::disconnect(connection);
    EXPECT_EQ(clicks, 1);
  }
}

// Buttons 1, 3, 5, 7, 15 and 21 are left out: they do something else when nothing is attached, and
// the other tests here cover several of them.
TEST_F(HandlersTest, ButtonsThatNeedTheLibraryRefuseWhileNothingIsAttached) {
  TForm1& f = form();
  for (QPushButton* button :
       {f.Button2,  f.Button4,  f.Button6,  f.Button8,  f.Button9,  f.Button10,
        f.Button11, f.Button12, f.Button13, f.Button14, f.Button16, f.Button17,
        f.Button18, f.Button19, f.Button20, f.Button22, f.Button23, f.Button24,
        f.Button25, f.Button26, f.Button27, f.Button28}) {
    SCOPED_TRACE(button->text().toStdString());
    // Counting first lets mid(before) return just what this press added, so a handler that
    // complains twice fails as well as one that stays silent.
    const qsizetype before = StderrLines().size();
    Press(button);
    EXPECT_EQ(StderrLines().mid(before),
              QStringList{QStringLiteral("DError: corvex not attached")});
  }
  EXPECT_TRUE(AppendedStdout().isEmpty());
  // The handlers that ask for a file must refuse before they open their dialog.
  EXPECT_TRUE(dialogs.fileDialogs.empty());
}

TEST_F(HandlersTest, CurPlotLooksAtItsEntryPoint) {
  Press(form().Button7);
  EXPECT_EQ(AppendedStderr(), QStringList{QStringLiteral("DError: no initialization")});
}

TEST_F(HandlersTest, CommandBoxRefusesOnReturnOnly) {
  QLineEdit* text = form().ComboBox3->lineEdit();
  QTest::keyClicks(text, QStringLiteral("op"));
  // Shift+Tab moves the focus away with "op" still typed in, which must not send it. The Return
  // that follows is delivered straight to the field, wherever the focus is.
  QTest::keyClick(text, Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_TRUE(AppendedStderr().isEmpty());
  QTest::keyClick(text, Qt::Key_Return);
  EXPECT_EQ(AppendedStderr(), QStringList{QStringLiteral("DError: corvex not attached")});
}

// The note is the same one a real detach gives, so it does not prove that anything was attached;
// the two flags and the null handle are what establish the detached state.
TEST_F(HandlersTest, DetachWithNothingAttachedReportsANoteAndStaysDetached) {
  Press(form().Button5);
  EXPECT_EQ(AppendedStdout(), QStringList{QStringLiteral("DNote: corvex.dll detached")});
  EXPECT_TRUE(AppendedStderr().isEmpty());
  EXPECT_FALSE(binding::LibraryAttached.load());
  EXPECT_FALSE(binding::UnloadRequested.load());
  EXPECT_EQ(binding::Simulator().Handle(), nullptr);
}

// An error that escapes a handler is shown, and the window carries on.
TEST_F(HandlersTest, AnEscapingErrorIsShownAndTheWindowStaysUsable) {
  // Quit cannot write its settings file when a directory stands in its place.
  ASSERT_TRUE(QDir().mkpath(SettingsPath()));
  Press(form().Button3);
  // Fatal, because first() on an empty list is not allowed.
  ASSERT_EQ(dialogs.errorBoxes.size(), 1);
  EXPECT_TRUE(dialogs.errorBoxes.first().contains(SettingsPath()))
      << dialogs.errorBoxes.first().toStdString();
  EXPECT_TRUE(form().isVisible());
  EXPECT_NE(form().SettingsFile, nullptr);  // the rest of Quit did not run
  // A further press shows that events still reach their handlers after the error.
  Press(form().Button5);
  EXPECT_EQ(AppendedStdout(), QStringList{QStringLiteral("DNote: corvex.dll detached")});
}

}  // namespace
