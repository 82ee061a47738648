// Texts and requests that reach the window from other threads.
//
// Every output line, status text and control change asked for off the window's thread travels
// through one queue, so all of them take effect in the order they were posted. The window's
// thread drains the queue in slices of a few milliseconds: the lines of one slice that go to the
// same pane are appended in one edit, and then the event loop gets control back so that input and
// painting get in between slices even under a flood of output.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <new>

#include "binding/attachment.h"
#include "window/Unit1.h"

namespace {

// Requests that other threads post besides the four texts.
constexpr unsigned UM_PANEL2 = binding::WM_USER + 16;        // wParam: colour of Panel2
constexpr unsigned UM_STATUSERROR = binding::WM_USER + 17;   // show "Error" in the status label
constexpr unsigned UM_RELEASECHECK = binding::WM_USER + 18;  // try the deferred library release
constexpr unsigned UM_SCALENAME = binding::WM_USER + 19;     // lParam: MessageCell, Edit4's text
constexpr unsigned UM_MONITOR = binding::WM_USER + 20;       // lParam: MonitorCell

struct MonitorCell {
  std::string vectorName, value, scaleValue;
};

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// How long one slice of draining may keep the window's thread, appending included.
constexpr qint64 kSliceBudgetNs = 8'000'000;
// Until measured, assume appending one line costs this much.
constexpr double kInitialAppendCostNs = 4000.0;
double appendCostNs = kInitialAppendCostNs;

QString FromLibrary(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

void RepaintLabel(QLabel* label) { label->repaint(); }

}  // namespace

// ---- Posting (any thread) -----------------------------------------------------------------------

bool TForm1::PostText(unsigned messageNumber, const std::string& text) {
  auto* cell = new (std::nothrow) MessageCell;
  if (cell == nullptr) return false;
  cell->text = text;
  if (!messages_.Post(messageNumber, 0, cell)) {
    delete cell;  // a cell whose post failed stays with the sender
    return false;
  }
  return true;
}

bool TForm1::PostRequest(unsigned messageNumber, std::uintptr_t argument) {
  return messages_.Post(messageNumber, argument, nullptr);
}

bool TForm1::IsWindowThread() const { return std::this_thread::get_id() == windowThread_; }

void TForm1::SetBackgroundIndicator(std::uint32_t colour) {
  if (IsWindowThread()) {
    SetPanelColour(Panel2, colour);
  } else {
    PostRequest(UM_PANEL2, colour);
  }
}

void TForm1::ShowStatusError() {
  if (IsWindowThread()) {
    Label3->setText(QStringLiteral("Error"));
    RepaintLabel(Label3);
  } else {
    PostRequest(UM_STATUSERROR, 0);
  }
}

void TForm1::ScheduleReleaseCheck() {
  if (IsWindowThread()) {
    if (!binding::ReleaseWhenSafe()) releaseTimer_->start();
  } else {
    PostRequest(UM_RELEASECHECK, 0);
  }
}

std::string TForm1::WantedVectorName() const {
  std::lock_guard<std::mutex> lock(wantedNameMutex_);
  return wantedName_;
}

void TForm1::ShowScaleVectorName(const std::string& name) {
  if (IsWindowThread()) {
    Edit4->setText(FromLibrary(name));
    return;
  }
  auto* cell = new (std::nothrow) MessageCell{name};
  if (cell != nullptr && !messages_.Post(UM_SCALENAME, 0, cell)) delete cell;
}

void TForm1::ShowMonitoredValues(const std::string& vectorName, const std::string& value,
                                 const std::string& scaleValue) {
  if (IsWindowThread()) {
    Edit1->setText(FromLibrary(vectorName));
    Label9->setText(FromLibrary(value));
    RepaintLabel(Label9);
    Label10->setText(FromLibrary(scaleValue));
    RepaintLabel(Label10);
    return;
  }
  auto* cell = new (std::nothrow) MonitorCell{vectorName, value, scaleValue};
  if (cell != nullptr && !messages_.Post(UM_MONITOR, 0, cell)) delete cell;
}

// ---- Direct appends (window's thread) ----------------------------------------------------------

void TForm1::AppendToStdout(const std::string& line) {
  FlushPendingLines();  // a direct append lands after every line shown before it
  Memo1->AppendLine(FromLibrary(line));
}

void TForm1::AppendToStderr(const std::string& line) {
  FlushPendingLines();
  Memo2->AppendLine(FromLibrary(line));
}

// ---- Receiving (window's thread) ---------------------------------------------------------------

void TForm1::OnPrint(MessageCell* cell) {
  pendingStdout_.append(FromLibrary(cell->text));
  delete cell;
}

void TForm1::OnErrPrint(MessageCell* cell) {
  pendingStderr_.append(FromLibrary(cell->text));
  delete cell;
}

void TForm1::OnRefPrint(MessageCell* cell) {
  Label4->setText(FromLibrary(cell->text));
  RepaintLabel(Label4);
  delete cell;
}

void TForm1::OnStatPrint(MessageCell* cell) {
  // Blank first, so a shorter text leaves no trace of a longer one before it.
  Label3->setText(QString(22, QLatin1Char(' ')));
  Label3->setText(FromLibrary(cell->text));
  RepaintLabel(Label3);
  delete cell;
}

void TForm1::FlushPendingLines() {
  if (pendingStdout_.isEmpty() && pendingStderr_.isEmpty()) return;
  QElapsedTimer clock;
  clock.start();
  const qsizetype lines = pendingStdout_.size() + pendingStderr_.size();
  Memo1->AppendLines(pendingStdout_);
  Memo2->AppendLines(pendingStderr_);
  pendingStdout_.clear();
  pendingStderr_.clear();
  // Learn what an append costs here, so that the next slice takes no more than fits its budget.
  const double measured = static_cast<double>(clock.nsecsElapsed()) / static_cast<double>(lines);
  appendCostNs = 0.7 * appendCostNs + 0.3 * measured;
}

void TForm1::Dispatch(const platform::WindowMessage& message) {
  switch (message.number) {
    case binding::UM_PRINT:
      OnPrint(static_cast<MessageCell*>(message.lParam));
      break;
    case binding::UM_ERRPRINT:
      OnErrPrint(static_cast<MessageCell*>(message.lParam));
      break;
    case binding::UM_REFPRINT:
      OnRefPrint(static_cast<MessageCell*>(message.lParam));
      break;
    case binding::UM_STATPRINT:
      OnStatPrint(static_cast<MessageCell*>(message.lParam));
      break;
    case UM_PANEL2:
      SetPanelColour(Panel2, static_cast<std::uint32_t>(message.wParam));
      break;
    case UM_STATUSERROR:
      ShowStatusError();
      break;
    case UM_RELEASECHECK:
      ScheduleReleaseCheck();
      break;
    case UM_SCALENAME: {
      auto* cell = static_cast<MessageCell*>(message.lParam);
      ShowScaleVectorName(cell->text);
      delete cell;
      break;
    }
    case UM_MONITOR: {
      auto* cell = static_cast<MonitorCell*>(message.lParam);
      FlushPendingLines();
      ShowMonitoredValues(cell->vectorName, cell->value, cell->scaleValue);
      delete cell;
      break;
    }
    default:
      qFatal("window message %u has no handler", message.number);
  }
}

void TForm1::DrainPostedTexts() {
  messages_.BeginDrain();
  QElapsedTimer clock;
  clock.start();
  platform::WindowMessage message;
  bool more = false;
  while (messages_.Take(message)) {
    Dispatch(message);
    const double pending = static_cast<double>(pendingStdout_.size() + pendingStderr_.size());
    if (static_cast<double>(clock.nsecsElapsed()) + pending * appendCostNs > kSliceBudgetNs) {
      more = true;
      break;
    }
  }
  FlushPendingLines();
  if (more) {
    // Come back through a timer rather than a posted event: posted events are served before
    // input and timers, so a queue that never runs dry would keep them out.
    messages_.HoldWake();
    drainTimer_->start();
  }
}

bool TForm1::event(QEvent* event) {
  if (event->type() == kDrainEvent) {
    DrainPostedTexts();
    return true;
  }
  return QWidget::event(event);
}

void TForm1::StartReceiving() {
  drainTimer_ = new QTimer(this);
  drainTimer_->setSingleShot(true);
  drainTimer_->setInterval(0);
  connect(drainTimer_, &QTimer::timeout, this, [this] { DrainPostedTexts(); });
  releaseTimer_ = new QTimer(this);
  releaseTimer_->setSingleShot(true);
  releaseTimer_->setInterval(50);
  connect(releaseTimer_, &QTimer::timeout, this, [this] { ScheduleReleaseCheck(); });
  connect(Edit3, &QLineEdit::textChanged, this, [this](const QString& text) {
    std::lock_guard<std::mutex> lock(wantedNameMutex_);
    wantedName_ = text.toLocal8Bit().toStdString();
  });
  messages_.SetWakeHandler([this] { QCoreApplication::postEvent(this, new QEvent(kDrainEvent)); });
  messages_.SetOpen(true);
}

void TForm1::StopReceiving() {
  messages_.SetOpen(false);
  messages_.SetWakeHandler(nullptr);
  // Free what was posted but never shown.
  platform::WindowMessage message;
  while (messages_.Take(message)) {
    if (message.number == UM_MONITOR) {
      delete static_cast<MonitorCell*>(message.lParam);
    } else {
      delete static_cast<MessageCell*>(message.lParam);
    }
  }
}
