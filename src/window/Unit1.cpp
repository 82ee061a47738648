// TForm1: the controls, start-up, the settings file, attach, detach and Quit.
#include "window/Unit1.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <exception>
#include <initializer_list>
#include <limits>

#include "binding/attachment.h"
#include "platform/program_path.h"
#include "platform/shared_library.h"
#include "platform/thread_role.h"
#include "window/file_names.h"
#include "window/waveform_window.h"

TForm1* Form1 = nullptr;

namespace {

constexpr int kButtonHeight = 25;
// How long a hint stays visible, for every control of the window.
constexpr int kHintDisplayMs = 10000;
constexpr char kSettingsFileName[] = "cx_start64.ini";
// How often a waiting close looks whether anything still runs in the library.
constexpr int kCloseCheckMs = 20;

// The lines of a long hint, joined by line feed then carriage return, nothing after the last.
QString HintLines(std::initializer_list<const char*> lines) {
  QStringList parts;
  for (const char* line : lines) parts.append(QString::fromUtf8(line));
  return parts.join(QStringLiteral("\n\r"));
}

QPushButton* MakeButton(QWidget* parent, QRect geometry, const char* caption, const char* hint) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setGeometry(geometry);
  if (hint != nullptr) button->setToolTip(QString::fromUtf8(hint));
  return button;
}

QComboBox* MakeComboBox(QWidget* parent, int left, int top, int width, int height,
                        const char* hint) {
  auto* box = new QComboBox(parent);
  box->setEditable(true);
  // The handlers manage the item lists themselves; Return must not add items behind them.
  box->setInsertPolicy(QComboBox::NoInsert);
  box->setGeometry(left, top, width, height);
  box->setToolTip(QString::fromUtf8(hint));
  return box;
}

QLineEdit* MakeEdit(QWidget* parent, int left, int top, int width, int height, const char* text,
                    const char* hint) {
  auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
  edit->setGeometry(left, top, width, height);
  if (hint != nullptr) edit->setToolTip(QString::fromUtf8(hint));
  return edit;
}

// A label whose caption may grow: it reaches to the right edge of the client area, as a label
// that sizes itself to its caption would, and lies beneath the other controls.
QLabel* MakeLabel(QWidget* parent, int left, int top, const char* caption) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->move(left, top);
  label->resize(parent->width() - left, label->sizeHint().height());
  return label;
}

QFrame* MakePanel(QWidget* parent, int left, int top, const char* hint) {
  auto* panel = new QFrame(parent);
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel->setGeometry(left, top, 35, 29);
  panel->setAutoFillBackground(true);
  panel->setToolTip(QString::fromUtf8(hint));
  TForm1::SetPanelColour(panel, binding::kColourGreen);
  return panel;
}

OutputPane* MakeOutputPane(QWidget* parent, int left, int top, int width, int height,
                           const QFont& font) {
  auto* pane = new OutputPane(parent);
  pane->setGeometry(left, top, width, height);
  pane->setFont(font);
  pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  pane->setTabChangesFocus(true);  // Tab moves on through the tab order
  return pane;
}

// Passes every key pressed in the command box to its key handler before the box sees it.
class KeyDownFilter : public QObject {
 public:
  KeyDownFilter(QObject* parent, std::function<void(QKeyEvent*)> onKeyDown)
      : QObject(parent), onKeyDown_(std::move(onKeyDown)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) onKeyDown_(static_cast<QKeyEvent*>(event));
    return QObject::eventFilter(watched, event);  // the key goes on to the box as usual
  }

 private:
  std::function<void(QKeyEvent*)> onKeyDown_;
};

}  // namespace

// ---- Creation and destruction ------------------------------------------------------------------

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      windowThread_(std::this_thread::get_id()),
      // The user's regional settings, as the number box reads them too.
      decimalSeparator_(QLocale().decimalPoint().toLocal8Bit().toStdString()) {
  CreateControls();
  ConnectHandlers();
  ConnectWaveformOpeners();
  closeTimer_ = new QTimer(this);
  closeTimer_->setSingleShot(true);
  closeTimer_->setInterval(kCloseCheckMs);
  connect(closeTimer_, &QTimer::timeout, this, [this] { CloseOnceIdle(); });
  Form1 = this;
  binding::SetMainWindow(this);
  StartReceiving();
  FormCreate();
}

TForm1::~TForm1() {
  StopReceiving();
  binding::SetMainWindow(nullptr);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::CreateControls() {
  setWindowTitle(QStringLiteral("corvex.dll start"));
  setGeometry(419, 244, 801, 630);
  QFont windowFont(QStringLiteral("Tahoma"));
  windowFont.setStyleHint(QFont::SansSerif);
  windowFont.setPixelSize(11);
  setFont(windowFont);
  QPalette windowPalette = palette();
  const QColor buttonFace = windowPalette.color(QPalette::Button);
  windowPalette.setColor(QPalette::Window, buttonFace);
  setPalette(windowPalette);
  setAutoFillBackground(true);

  // Labels first, so that every other control lies above them.
  Label1 = MakeLabel(this, 24, 104, "stdout");
  Label2 = MakeLabel(this, 24, 328, "stderr");
  Label3 = MakeLabel(this, 624, 556, "Status");
  Label4 = MakeLabel(this, 624, 601, "Reference value");
  Label5 = MakeLabel(this, 71, 601, "length");
  Label6 = MakeLabel(this, 71, 558, "name");
  Label7 = MakeLabel(this, 184, 580, "scroll down to select");
  Label8 = MakeLabel(this, 376, 556, "Monitor a vector");
  Label9 = MakeLabel(this, 453, 580, "vector value");
  Label10 = MakeLabel(this, 453, 608, "scale vector value");

  for (const ButtonSpec& spec : Buttons()) {
    QPushButton* button = MakeButton(this, spec.geometry, spec.caption, spec.hint);
    // A hidden duplicate: one pixel square, yet in the tab order and pressed with Space.
    if (spec.geometry.size() == QSize(1, 1)) button->setFocusPolicy(Qt::StrongFocus);
    this->*spec.button = button;
  }

  QFont paneFont(QStringLiteral("Courier New"));
  paneFont.setStyleHint(QFont::TypeWriter);
  paneFont.setPixelSize(11);
  Memo1 = MakeOutputPane(this, 16, 120, 777, 197, paneFont);
  Memo2 = MakeOutputPane(this, 16, 347, 777, 192, paneFont);
  Memo1->SetPaneName(QStringLiteral("stdout"));
  Memo2->SetPaneName(QStringLiteral("stderr"));
  Memo3 = new QPlainTextEdit(QStringLiteral("Memo3"), this);
  Memo3->setGeometry(104, 184, 536, 31);
  Memo3->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo3->setVisible(false);

  ComboBox3 = MakeComboBox(this, 376, 10, 297, 21, "Enter command, send on Return");
  // A long command is sent as it was typed or pasted, not cut at the field's usual 32,767.
  ComboBox3->lineEdit()->setMaxLength(std::numeric_limits<int>::max());
  ComboBox1 = MakeComboBox(this, 178, 553, 119, 21, "Show all plots created by corvex so far ");
  ComboBox2 =
      MakeComboBox(this, 178, 599, 119, 21, "Show all vectors from the plot selected above");

  Edit3 = MakeEdit(this, 461, 553, 57, 21, "", "enter vector name wanted");
  Edit1 = MakeEdit(this, 377, 581, 57, 13, kMonitoredNameDesignText, "name of vector monitored");
  Edit4 = MakeEdit(this, 376, 608, 58, 13, kScaleNameDesignText, "scale vector monitored");
  Editt = MakeEdit(this, 439, 44, 54, 21, "time", nullptr);
  for (QLineEdit* display : {Edit1, Edit4}) {
    display->setReadOnly(true);
    display->setFrame(false);
    QPalette displayPalette = display->palette();
    displayPalette.setColor(QPalette::Base, buttonFace);
    display->setPalette(displayPalette);
    display->setCursorPosition(0);  // a name too long for the field shows its beginning
  }

  Panel1 = MakePanel(this, 718, 55, "red, if primary thread is running");
  Panel2 = MakePanel(this, 758, 55, "red, if background thread is running");

  OpenDialog1 = {QString(), QString(), QString(),
                 QStringLiteral("Circuit files|*.cir;*.sp;*.net|all|*.*"), QString()};
  OpenDialog2 = {QStringLiteral("Search for corvex library"), QStringLiteral("corvex"),
                 QLatin1String(platform::kLibrarySuffix),
                 QStringLiteral("dynamic link library|*") + QLatin1String(platform::kLibrarySuffix),
                 QStringLiteral("./")};
  OpenDialog3 = {QStringLiteral("Search for file path"), QStringLiteral("*.*"),
                 QStringLiteral(".txt"), QString(), QStringLiteral("./")};

  // The tab order; labels and panels cannot take the focus and are left out, and the invisible
  // Memo3 is passed over by itself.
  const std::initializer_list<QWidget*> tabOrder = {
      Button1,   Memo2,    Button2,  Button3,   Button4,  Button5,   Button6,  Button7,
      ComboBox1, Button8,  Button9,  ComboBox2, Button10, Memo3,     Button11, Edit1,
      Edit3,     Edit4,    Button12, Button13,  Button14, ComboBox3, Button15, Button16,
      Editt,     Button17, Button18, Button19,  Button20, Button21,  Button22, Button23,
      Button24,  Button25, Button26, Button27,  Button28, Memo1};
  QWidget* previous = nullptr;
  for (QWidget* next : tabOrder) {
    if (previous != nullptr) setTabOrder(previous, next);
    previous = next;
  }
}

const std::vector<TForm1::ButtonSpec>& TForm1::Buttons() {
  constexpr int h = kButtonHeight;
  static const std::vector<ButtonSpec> table = {
      {&TForm1::Button1,
       {16, 8, 75, h},
       "Attach/Init",
       "Attach and initialize corvex",
       &TForm1::Button1Click},
      {&TForm1::Button2,
       {97, 39, 75, h},
       "Source file",
       "Source an input file as defined in cx_start.ini and tranfer to corvex",
       &TForm1::Button2Click},
      {&TForm1::Button3, {718, 16, 75, h}, "Quit", nullptr, &TForm1::Button3Click},
      {&TForm1::Button4,
       {16, 596, 49, h},
       "GetVec",
       "Get vector as selected on the right and show its length",
       &TForm1::Button4Click},
      {&TForm1::Button5, {16, 70, 75, h}, "Detach", "Detach corvex", &TForm1::Button5Click},
      {&TForm1::Button6,
       {97, 8, 75, h},
       "Internal array",
       "Load an internally defined simple RC circuit, transfer by array",
       &TForm1::Button6Click},
      {&TForm1::Button7,
       {16, 553, 49, h},
       "Cur plot",
       "Get name of current plot",
       &TForm1::Button7Click},
      {&TForm1::Button8,
       {122, 596, 50, h},
       "Get vecs",
       "Get all vectors from the plot selected above",
       &TForm1::Button8Click},
      {&TForm1::Button9,
       {123, 553, 49, h},
       "Get plots",
       "Get all plots created by corvex so far",
       &TForm1::Button9Click},
      {&TForm1::Button10,
       {178, 39, 75, h},
       "Load file",
       "Load an input file and tranfer to corvex",
       &TForm1::Button10Click},
      {&TForm1::Button11,
       {312, 553, 41, h},
       "bg",
       "bgT upon click: background thread is running",
       &TForm1::Button11Click},
      {&TForm1::Button12,
       {278, 8, 75, h},
       "bg_run",
       "run corvex in background thread",
       &TForm1::Button12Click},
      {&TForm1::Button13,
       {278, 39, 75, h},
       "bg_halt",
       "stop background thread",
       &TForm1::Button13Click},
      {&TForm1::Button14,
       {278, 70, 75, h},
       "bg_resume",
       "resume background thread",
       &TForm1::Button14Click},
      {&TForm1::Button15,
       {178, 8, 75, h},
       "Clear output",
       "Clear stdout and stderr outputs",
       &TForm1::Button15Click},
      {&TForm1::Button16,
       {376, 42, 57, h},
       "Set Bkpt",
       "Set breakpoint, but do not stop",
       &TForm1::Button16Click},
      // The long hints of the two loader buttons are set when the window is first shown.
      {&TForm1::Button17, {97, 70, 75, h}, "Source thread", nullptr, &TForm1::Button17Click},
      {&TForm1::Button18, {178, 70, 75, h}, "Load thread", nullptr, &TForm1::Button18Click},
      {&TForm1::Button19,
       {16, 39, 75, h},
       "CM File Path",
       "Search a path for code model input files",
       &TForm1::Button19Click},
      // The hidden duplicates, one pixel square, that run the handlers of visible ones.
      {&TForm1::Button20,
       {6, 0, 1, 1},
       "Source file",
       "Source an input file as defined in cx_start.ini and tranfer to corvex",
       &TForm1::Button2Click},
      {&TForm1::Button21, {6, 0, 1, 1}, "Detach", "Detach corvex", &TForm1::Button5Click},
      {&TForm1::Button22,
       {6, 0, 1, 1},
       "Load file",
       "Load an input file and tranfer to corvex",
       &TForm1::Button10Click},
      {&TForm1::Button23,
       {6, 0, 1, 1},
       "bg_halt",
       "stop background thread",
       &TForm1::Button13Click},
      {&TForm1::Button24,
       {6, 0, 1, 1},
       "bg_resume",
       "resume background thread",
       &TForm1::Button14Click},
      {&TForm1::Button25,
       {6, 0, 1, 1},
       "Set Bkpt",
       "Set breakpoint, but do not stop",
       &TForm1::Button16Click},
      {&TForm1::Button26, {6, 0, 1, 1}, "Source thread", nullptr, &TForm1::Button17Click},
      {&TForm1::Button27, {6, 0, 1, 1}, "Load thread", nullptr, &TForm1::Button18Click},
      {&TForm1::Button28,
       {128, -29, 1, 1},
       "Init",
       "Attach and initialize corvex",
       &TForm1::Button19Click},
  };
  return table;
}

void TForm1::ConnectHandlers() {
  for (const ButtonSpec& spec : Buttons()) {
    connect(this->*spec.button, &QPushButton::clicked, this,
            [this, handler = spec.handler] { RunHandler(handler); });
  }
  auto* keyDown = new KeyDownFilter(this, [this](QKeyEvent* event) {
    const int key = event->key();
    const Qt::KeyboardModifiers shift = event->modifiers();
    RunGuarded([this, key, shift] { ComboBox3KeyDown(key, shift); });
  });
  // On the box, which has the focus: a key sent to its text field and left there reaches it too.
  ComboBox3->installEventFilter(keyDown);
  ComboBox3->setCompleter(nullptr);  // the command sent is the text as typed
}

// ---- The general error report ------------------------------------------------------------------

void TForm1::RunGuarded(const std::function<void()>& handler) {
  CX_WINDOW_THREAD_ONLY();
  try {
    handler();
  } catch (const std::exception& error) {
    // Ends only the handler; the window stays open and usable.
    Dialogs().ShowErrorBox(this, QString::fromLocal8Bit(error.what()));
  }
}

void TForm1::RunHandler(void (TForm1::*handler)()) {
  RunGuarded([this, handler] { (this->*handler)(); });
}

// ---- Panels ------------------------------------------------------------------------------------

void TForm1::SetPanelColour(QFrame* panel, std::uint32_t colour) {
  QPalette panelPalette = panel->palette();
  panelPalette.setColor(QPalette::Window,
                        QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF));
  panel->setPalette(panelPalette);
  panel->repaint();
}

std::uint32_t TForm1::PanelColour(const QFrame* panel) {
  const QColor c = panel->palette().color(QPalette::Window);
  return static_cast<std::uint32_t>(c.red()) | static_cast<std::uint32_t>(c.green()) << 8 |
         static_cast<std::uint32_t>(c.blue()) << 16;
}

// ---- Start-up ----------------------------------------------------------------------------------

void TForm1::FormCreate() {
  CX_WINDOW_THREAD_ONLY();
  binding::ClearAttachedOnWindowCreate();
}

void TForm1::FormShow() {
  CX_WINDOW_THREAD_ONLY();
  ProgramDir = !programDirForTest_.isEmpty()
                   ? programDirForTest_
                   : DirectoryPart(QString::fromLocal8Bit(platform::ExecutablePath()));
  if (!SettingsFile) {
    SettingsFile = std::make_unique<IniSettings>(
        (ProgramDir + QLatin1String(kSettingsFileName)).toLocal8Bit().toStdString());
  }
  setToolTipDuration(kHintDisplayMs);
  for (QWidget* control : findChildren<QWidget*>()) control->setToolTipDuration(kHintDisplayMs);

  Button17->setToolTip(
      HintLines({"Source the input file as defined in cx_start.ini in its own thread.",
                 "Useful only if file contains .control script",
                 "starting simulation and including 'quit'."}));
  Button18->setToolTip(HintLines({"Load an input file, transfer it to corvex in its own thread.",
                                  "Useful only if file contains .control script",
                                  "starting simulation and including 'quit'."}));
  Button2->setToolTip(
      HintLines({"Source the input file as defined in cx_start.ini.",
                 "Useful if file contains only the circuit description, but no .control script.",
                 "To be started with bg_run."}));
  Button10->setToolTip(
      HintLines({"Load an input file, transfer it to corvex.",
                 "Useful if file contains only the circuit description, but no .control script.",
                 "To be started with bg_run."}));
  Button6->setToolTip(HintLines({"Load an internally defined simple RC circuit, transfer by array.",
                                 "To be started with bg_run."}));
  shownOnce_ = true;
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window restored by the window system is not shown anew.
  if (!event->spontaneous()) RunHandler(&TForm1::FormShow);
}

namespace {

// The one line that says what a close waits for.
std::string CloseWaitNote(const binding::Library::Activity& activity) {
  return "DNote: closing once " + activity.AwaitedEnd() + "; close again to end at once";
}

}  // namespace

void TForm1::closeEvent(QCloseEvent* event) {
  CX_WINDOW_THREAD_ONLY();
  // The window is not destroyed, nor the library given back, under code that still runs in the
  // library: the close waits, with the window responsive, until nothing does. A second request
  // meanwhile ends the program at once; the library is then never released.
  if (!closeWaiting_) {
    if (!quitting_) binding::HaltBackgroundRun();  // Quit has halted it already
    const binding::Library::Activity activity = binding::Simulator().CurrentActivity();
    if (!activity.Idle()) {
      closeWaiting_ = true;
      AppendToStdout(CloseWaitNote(activity));
      closeTimer_->start();
      event->ignore();
      return;
    }
  } else if (closeTimer_->isActive()) {
    closeTimer_->stop();  // the second request
  }
  // However the window closes, texts posted from now on are dropped, not shown. The settings
  // are written only by Quit; they stay in memory while its close waits, for the handlers that
  // read them meanwhile.
  if (quitting_) SettingsFile.reset();
  StopReceiving();
  event->accept();
}

void TForm1::CloseOnceIdle() {
  CX_WINDOW_THREAD_ONLY();
  if (binding::Simulator().CurrentActivity().Idle()) {
    close();
  } else {
    closeTimer_->start();
  }
}

// ---- Attach, detach, Quit ----------------------------------------------------------------------

void TForm1::Button1Click() {
  CX_WINDOW_THREAD_ONLY();
  if (binding::LibraryAttached.load()) {
    AppendToStderr("DWarning: corvex.dll is already attached");
    return;
  }
  // Said before the dialog: no library can be attached while the last one waits for its release.
  if (!binding::ReadyToAttach()) return;
  const std::string stored = SettingsFile->ReadString("corvex.dll", "Path");
  QString directory = DirectoryPart(QString::fromLocal8Bit(stored));
  if (directory.isEmpty()) directory = ProgramDir;
  OpenDialog2.initialDirectory = directory;
  const std::optional<QString> chosen = Dialogs().OpenFile(this, OpenDialog2);
  // A cancelled dialog leaves the stored path, read again whole, as the one to try first.
  const std::string pathToLoad =
      chosen ? chosen->toLocal8Bit().toStdString() : SettingsFile->ReadString("corvex.dll", "Path");

  const binding::AttachOutcome outcome = binding::AttachLibrary(pathToLoad);
  waveform::NoteAttach();  // windows opened before show the last attachment's vectors
  if (outcome == binding::AttachOutcome::NotFound) {
    Dialogs().ShowAbortBox(this, QStringLiteral("corvex.dll not found"));
    close();  // ends the program; the settings are not written
    return;
  }
  // An attach that the library ended during Corvex_Init goes no further, nor one that loaded
  // nothing.
  if (outcome == binding::AttachOutcome::DetachedDuringInit ||
      outcome == binding::AttachOutcome::ReleasePending) {
    return;
  }
  // The path tried first, also when the bare name was loaded instead or nothing was attached.
  SettingsFile->WriteString("corvex.dll", "Path", pathToLoad);
}

void TForm1::Button5Click() {
  CX_WINDOW_THREAD_ONLY();
  binding::DetachOnUserRequest();
}

void TForm1::Button3Click() {
  CX_WINDOW_THREAD_ONLY();
  // A settings file that cannot be written ends Quit here, through the general error report.
  if (SettingsFile) SettingsFile->UpdateFile();
  binding::HaltBackgroundRun();  // while the entry points are still bound
  binding::CarryOutPendingUnload();
  quitting_ = true;
  close();
}
