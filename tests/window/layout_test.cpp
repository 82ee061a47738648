// The window as designed: caption, placement, controls, hints, fonts, dialogs and tab order.
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "window_harness.h"

namespace {

using LayoutTest = WindowTest;

// The rectangle is x, y, width and height. The font is checked in pixels, not points, so the
// expected size does not depend on the screen's resolution. The background needs both checks: the
// palette gives it the button colour, and the fill flag has it painted.
TEST_F(LayoutTest, WindowCaptionPlacementAndFont) {
  EXPECT_EQ(form().windowTitle(), QStringLiteral("corvex.dll start"));
  EXPECT_EQ(form().geometry(), QRect(419, 244, 801, 630));
  EXPECT_EQ(form().font().family(), QStringLiteral("Tahoma"));
  EXPECT_EQ(form().font().pixelSize(), 11);
  EXPECT_EQ(form().palette().color(QPalette::Window), form().palette().color(QPalette::Button));
  EXPECT_TRUE(form().autoFillBackground());
}

// Holds a pointer to member instead of a button, so the rows can be written down without a form
// and applied to the one under test. The geometry is relative to the button's parent.
struct ButtonRow {
  QPushButton* TForm1::*button;
  QRect geometry;
  const char* caption;
  const char* hint;  // as the form is shown
};

// An empty string compares equal to the tooltip of a control that never had one set, so rows
// without a hint need no special case.
const char* const kNoHint = "";

QString HintOf(const char* hint) { return QString::fromUtf8(hint); }

// Each row is compared exactly, including spelling and the order of the line breaks in the long
// hints. Anyone who corrects a caption or hint in the form must change it here too.
TEST_F(LayoutTest, ButtonsSitAtTheirPlacesWithCaptionAndHint) {
  const ButtonRow rows[] = {
      {&TForm1::Button1, {16, 8, 75, 25}, "Attach/Init", "Attach and initialize corvex"},
      {&TForm1::Button19,
       {16, 39, 75, 25},
       "CM File Path",
       "Search a path for code model input files"},
      {&TForm1::Button5, {16, 70, 75, 25}, "Detach", "Detach corvex"},
      {&TForm1::Button15, {178, 8, 75, 25}, "Clear output", "Clear stdout and stderr outputs"},
      {&TForm1::Button12, {278, 8, 75, 25}, "bg_run", "run corvex in background thread"},
      {&TForm1::Button13, {278, 39, 75, 25}, "bg_halt", "stop background thread"},
      {&TForm1::Button14, {278, 70, 75, 25}, "bg_resume", "resume background thread"},
      {&TForm1::Button16, {376, 42, 57, 25}, "Set Bkpt", "Set breakpoint, but do not stop"},
      {&TForm1::Button3, {718, 16, 75, 25}, "Quit", kNoHint},
      {&TForm1::Button7, {16, 553, 49, 25}, "Cur plot", "Get name of current plot"},
      {&TForm1::Button9, {123, 553, 49, 25}, "Get plots", "Get all plots created by corvex so far"},
      {&TForm1::Button11, {312, 553, 41, 25}, "bg", "bgT upon click: background thread is running"},
      {&TForm1::Button4,
       {16, 596, 49, 25},
       "GetVec",
       "Get vector as selected on the right and show its length"},
      {&TForm1::Button8,
       {122, 596, 50, 25},
       "Get vecs",
       "Get all vectors from the plot selected above"},
      // Hints replaced when the window is shown: lines joined by line feed and carriage return.
      {&TForm1::Button6,
       {97, 8, 75, 25},
       "Internal array",
       "Load an internally defined simple RC circuit, transfer by array.\n\r"
       "To be started with bg_run."},
      {&TForm1::Button2,
       {97, 39, 75, 25},
       "Source file",
       "Source the input file as defined in cx_start.ini.\n\r"
       "Useful if file contains only the circuit description, but no .control script.\n\r"
       "To be started with bg_run."},
      {&TForm1::Button17,
       {97, 70, 75, 25},
       "Source thread",
       "Source the input file as defined in cx_start.ini in its own thread.\n\r"
       "Useful only if file contains .control script\n\r"
       "starting simulation and including 'quit'."},
      {&TForm1::Button10,
       {178, 39, 75, 25},
       "Load file",
       "Load an input file, transfer it to corvex.\n\r"
       "Useful if file contains only the circuit description, but no .control script.\n\r"
       "To be started with bg_run."},
      {&TForm1::Button18,
       {178, 70, 75, 25},
       "Load thread",
       "Load an input file, transfer it to corvex in its own thread.\n\r"
       "Useful only if file contains .control script\n\r"
       "starting simulation and including 'quit'."},
      // The hidden duplicates.
      {&TForm1::Button20,
       {6, 0, 1, 1},
       "Source file",
       "Source an input file as defined in cx_start.ini and tranfer to corvex"},
      {&TForm1::Button21, {6, 0, 1, 1}, "Detach", "Detach corvex"},
      {&TForm1::Button22, {6, 0, 1, 1}, "Load file", "Load an input file and tranfer to corvex"},
      {&TForm1::Button23, {6, 0, 1, 1}, "bg_halt", "stop background thread"},
      {&TForm1::Button24, {6, 0, 1, 1}, "bg_resume", "resume background thread"},
      {&TForm1::Button25, {6, 0, 1, 1}, "Set Bkpt", "Set breakpoint, but do not stop"},
      {&TForm1::Button26, {6, 0, 1, 1}, "Source thread", kNoHint},
      {&TForm1::Button27, {6, 0, 1, 1}, "Load thread", kNoHint},
      {&TForm1::Button28, {128, -29, 1, 1}, "Init", "Attach and initialize corvex"},
  };
  for (const ButtonRow& row : rows) {
    // The member access binds first, so this applies the row's pointer to the form.
    QPushButton* button = form().*row.button;
    // Captions repeat, "Detach" for one, so a failure is pinned down by its geometry as well: the
    // duplicates are one pixel wide and high.
    SCOPED_TRACE(row.caption);
    EXPECT_EQ(button->geometry(), row.geometry);
    EXPECT_EQ(button->text(), QString::fromUtf8(row.caption));
    EXPECT_EQ(button->toolTip(), HintOf(row.hint));
    // This holds for the duplicates too. They go unseen because of their size and place, not
    // because they are hidden in Qt's sense; a widget that is really hidden could not take the
    // focus, and the Tab order test expects them to.
    EXPECT_TRUE(button->isVisible());
  }
}

// The line break pair belongs between lines only. Both characters are looked for, since a pair
// left at the end would finish with the carriage return and a plain line break with the line feed.
TEST_F(LayoutTest, LongHintsHaveNothingAfterTheirLastLine) {
  for (QPushButton* button :
       {form().Button17, form().Button18, form().Button2, form().Button10, form().Button6}) {
    EXPECT_FALSE(button->toolTip().endsWith(QLatin1Char('\n'))) << button->text().toStdString();
    EXPECT_FALSE(button->toolTip().endsWith(QLatin1Char('\r'))) << button->text().toStdString();
  }
}

TEST_F(LayoutTest, EveryControlKeepsItsHintForTenSeconds) {
  // The search goes through all levels of children, so a control added later with a hint is held
  // to the same duration without being listed. The duration is in milliseconds.
  for (QWidget* control : form().findChildren<QWidget*>()) {
    if (control->toolTip().isEmpty()) continue;
    EXPECT_EQ(control->toolTipDuration(), 10000) << control->toolTip().toStdString();
  }
}

TEST_F(LayoutTest, OutputPanes) {
  // What the two panes have in common is checked in the loop; their places, and the third memo
  // that differs from them, follow below.
  for (OutputPane* pane : {form().Memo1, form().Memo2}) {
    EXPECT_EQ(pane->font().family(), QStringLiteral("Courier New"));
    EXPECT_EQ(pane->font().pixelSize(), 11);
    EXPECT_EQ(pane->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(pane->Lines(), QStringList{QString()});  // one empty line
    EXPECT_TRUE(pane->toolTip().isEmpty());
  }
  EXPECT_EQ(form().Memo1->geometry(), QRect(16, 120, 777, 197));
  EXPECT_EQ(form().Memo2->geometry(), QRect(16, 347, 777, 192));
  // This rectangle lies inside that of Memo1, which covers 16 to 792 across and 120 to 316 down.
  // The memo would therefore cover part of the output if it were ever shown.
  EXPECT_EQ(form().Memo3->geometry(), QRect(104, 184, 536, 31));
  EXPECT_FALSE(form().Memo3->isVisible());
  EXPECT_EQ(form().Memo3->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(form().Memo3->toPlainText(), QStringLiteral("Memo3"));
}

TEST_F(LayoutTest, ComboBoxesAndEditFields) {
  struct Combo {
    QComboBox* box;
    QRect geometry;
    const char* hint;
  };
  // The hints are compared to the last character, so the space at the end of the one for ComboBox1
  // counts.
  for (const Combo& c :
       {Combo{form().ComboBox3, {376, 10, 297, 21}, "Enter command, send on Return"},
        Combo{form().ComboBox1, {178, 553, 119, 21}, "Show all plots created by corvex so far "},
        Combo{form().ComboBox2,
              {178, 599, 119, 21},
              "Show all vectors from the plot selected above"}}) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(c.box->geometry(), c.geometry);
    EXPECT_TRUE(c.box->isEditable());
    // An empty list and an empty text are separate facts for an editable box, since its text need
    // not be one of its entries.
    EXPECT_EQ(c.box->count(), 0);
    EXPECT_TRUE(c.box->currentText().isEmpty());
    EXPECT_EQ(c.box->toolTip(), QString::fromUtf8(c.hint));
  }
  struct Edit {
    QLineEdit* edit;
    QRect geometry;
    const char* text;
    const char* hint;
    bool display;  // read-only, borderless, button face
  };
  // The display flag sets three expectations at once: Edit1 and Edit4 must be read-only, frameless
  // and in the button colour, so that they look like labels, while Edit3 and Editt must be
  // ordinary fields.
  for (const Edit& e :
       {Edit{form().Edit3, {461, 553, 57, 21}, "", "enter vector name wanted", false},
        Edit{form().Edit1, {377, 581, 57, 13}, "vec. name", "name of vector monitored", true},
        Edit{form().Edit4, {376, 608, 58, 13}, "scale name", "scale vector monitored", true},
        Edit{form().Editt, {439, 44, 54, 21}, "time", kNoHint, false}}) {
    // Editt has no hint, so a failure in its row comes with an empty trace.
    SCOPED_TRACE(e.hint);
    EXPECT_EQ(e.edit->geometry(), e.geometry);
    EXPECT_EQ(e.edit->text(), QString::fromUtf8(e.text));
    EXPECT_EQ(e.edit->toolTip(), QString::fromUtf8(e.hint));
    EXPECT_EQ(e.edit->isReadOnly(), e.display);
    EXPECT_EQ(e.edit->hasFrame(), !e.display);
    if (e.display) {
      // Only the display fields are tied to a colour; nothing is asked of the others.
      EXPECT_EQ(e.edit->palette().color(QPalette::Base), form().palette().color(QPalette::Button));
    }
  }
}

TEST_F(LayoutTest, LabelsAndPanels) {
  struct Label {
    QLabel* label;
    QPoint position;
    const char* caption;
  };
  // Rows give a position but no size, because the width of a label depends on the font the machine
  // provides.
  for (const Label& l :
       {Label{form().Label1, {24, 104}, "stdout"}, Label{form().Label2, {24, 328}, "stderr"},
        Label{form().Label3, {624, 556}, "Status"},
        Label{form().Label4, {624, 601}, "Reference value"},
        Label{form().Label5, {71, 601}, "length"}, Label{form().Label6, {71, 558}, "name"},
        Label{form().Label7, {184, 580}, "scroll down to select"},
        Label{form().Label8, {376, 556}, "Monitor a vector"},
        Label{form().Label9, {453, 580}, "vector value"},
        Label{form().Label10, {453, 608}, "scale vector value"}}) {
    SCOPED_TRACE(l.caption);
    EXPECT_EQ(l.label->pos(), l.position);
    EXPECT_EQ(l.label->text(), QString::fromUtf8(l.caption));
    // The label must be at least as wide as its caption needs, or the text would be cut off.
    EXPECT_GE(l.label->width(), l.label->sizeHint().width());
    EXPECT_TRUE(l.label->toolTip().isEmpty());
  }
  EXPECT_EQ(form().Panel1->geometry(), QRect(718, 55, 35, 29));
  EXPECT_EQ(form().Panel2->geometry(), QRect(758, 55, 35, 29));
  EXPECT_EQ(form().Panel1->toolTip(), QStringLiteral("red, if primary thread is running"));
  EXPECT_EQ(form().Panel2->toolTip(), QStringLiteral("red, if background thread is running"));
  for (QFrame* panel : {form().Panel1, form().Panel2}) {
    // Both panels start out in the green that has 0x80 in the middle byte; neither may take the
    // focus, which keeps them out of the Tab order.
    EXPECT_EQ(TForm1::PanelColour(panel), 0x008000u);
    EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);
  }
}

TEST_F(LayoutTest, PanelColoursAreBlueGreenRedValues) {
  // The value 0x123456 has three different bytes, blue 0x12, green 0x34 and red 0x56, so a lost or
  // misplaced byte shows up. The other three values leave at least one byte at zero.
  for (std::uint32_t colour : {0x0000FFu, 0x00FFFFu, 0x008000u, 0x123456u}) {
    TForm1::SetPanelColour(form().Panel2, colour);
    EXPECT_EQ(TForm1::PanelColour(form().Panel2), colour);
  }
  // The loop cannot notice red and blue being swapped both on setting and on reading, since the
  // two mistakes cancel out. Looking at the palette directly settles which byte is red.
  TForm1::SetPanelColour(form().Panel1, binding::kColourRed);
  EXPECT_EQ(form().Panel1->palette().color(QPalette::Window), QColor(255, 0, 0));
}

TEST_F(LayoutTest, FileDialogsAsDesigned) {
  const FileDialogSpec& netlist = form().OpenDialog1;
  EXPECT_TRUE(netlist.title.isEmpty());
  EXPECT_TRUE(netlist.fileName.isEmpty());
  EXPECT_TRUE(netlist.defaultExtension.isEmpty());
  EXPECT_EQ(netlist.filter, QStringLiteral("Circuit files|*.cir;*.sp;*.net|all|*.*"));

  const FileDialogSpec& library = form().OpenDialog2;
  EXPECT_EQ(library.title, QStringLiteral("Search for corvex library"));
  EXPECT_EQ(library.fileName, QStringLiteral("corvex"));
#if defined(_WIN32)
  EXPECT_EQ(library.defaultExtension, QStringLiteral(".dll"));
  EXPECT_EQ(library.filter, QStringLiteral("dynamic link library|*.dll"));
#else
  EXPECT_EQ(library.defaultExtension, QStringLiteral(".so"));
  EXPECT_EQ(library.filter, QStringLiteral("dynamic link library|*.so"));
#endif
  EXPECT_EQ(library.initialDirectory, QStringLiteral("./"));

  const FileDialogSpec& path = form().OpenDialog3;
  EXPECT_EQ(path.title, QStringLiteral("Search for file path"));
  EXPECT_EQ(path.fileName, QStringLiteral("*.*"));
  EXPECT_EQ(path.defaultExtension, QStringLiteral(".txt"));
  EXPECT_TRUE(path.filter.isEmpty());
  EXPECT_EQ(path.initialDirectory, QStringLiteral("./"));
}

// The control that holds the focus: a combo box rather than its text field.
QWidget* FocusedControl() {
  QWidget* focused = QApplication::focusWidget();
  // The focus may be reported on the box or on the text field inside it. Returning the box in both
  // cases lets the result be compared with the form's own pointers. A widget without a parent is
  // fine, as the cast of a null pointer gives null; with no focus at all the function returns
  // null.
  if (focused != nullptr && qobject_cast<QComboBox*>(focused->parentWidget()) != nullptr) {
    return focused->parentWidget();
  }
  return focused;
}

TEST_F(LayoutTest, TabGoesThroughTheControlsInOrderAndComesBack) {
  // Keyboard focus exists only in an active window, and activation may take a moment. Without the
  // wait, focusWidget() could still be null when the first Tab is sent.
  QApplication::setActiveWindow(&form());
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form()));
  TForm1& f = form();
  // Labels, panels and the invisible Memo3 are passed over.
  const std::vector<QWidget*> expected = {
      f.Button1,  f.Memo2,     f.Button2,  f.Button3,  f.Button4,   f.Button5,  f.Button6,
      f.Button7,  f.ComboBox1, f.Button8,  f.Button9,  f.ComboBox2, f.Button10, f.Button11,
      f.Edit1,    f.Edit3,     f.Edit4,    f.Button12, f.Button13,  f.Button14, f.ComboBox3,
      f.Button15, f.Button16,  f.Editt,    f.Button17, f.Button18,  f.Button19, f.Button20,
      f.Button21, f.Button22,  f.Button23, f.Button24, f.Button25,  f.Button26, f.Button27,
      f.Button28, f.Memo1,     f.Button1};
  // The starting point is set by hand, so the list of visited controls begins with Button1 before
  // a key is pressed.
  f.Button1->setFocus(Qt::TabFocusReason);
  std::vector<QWidget*> visited = {FocusedControl()};
  // The expected list has 38 entries with Button1 at both ends, so 37 presses of Tab must go
  // through 37 different controls and arrive back at the start.
  for (std::size_t i = 1; i < expected.size(); ++i) {
    // The key goes to the widget that really has the focus, which need not be the box that
    // FocusedControl() reports.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(FocusedControl());
  }
  // Turns the pointers into text for the failure message. A button gives its caption and its y
  // position, so the visible Detach is "Detach#70" and its duplicate "Detach#0"; other controls
  // give their class and position. The null test comes first because the last branch reads through
  // the pointer.
  auto names = [](const std::vector<QWidget*>& widgets) {
    std::vector<std::string> out;
    for (QWidget* w : widgets) {
      auto* button = qobject_cast<QPushButton*>(w);
      out.push_back(w == nullptr ? "(none)"
                    : button     ? button->text().toStdString() + "#" + std::to_string(button->y())
                                 : w->metaObject()->className() + std::string("@") +
                                   std::to_string(w->x()) + "," + std::to_string(w->y()));
    }
    return out;
  };
  // The names come first for a readable difference; the pointers are compared as well, since two
  // controls could have the same name.
  EXPECT_EQ(names(visited), names(expected));
  EXPECT_EQ(visited, expected);
}

}  // namespace
