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
#include <QStringDecoder>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "binding/attachment.h"
#include "platform/free_memory.h"
#include "platform/thread_role.h"
#include "window/Unit1.h"
#include "window/output_log.h"

namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// How long one slice of draining may keep the window's thread, appending included.
constexpr qint64 kSliceBudgetNs = 8'000'000;
// Until measured, assume appending one line costs this much.
constexpr double kInitialAppendCostNs = 4000.0;
double appendCostNs = kInitialAppendCostNs;

QString FromLibrary(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

QString FromLibrary(const MessageCell* cell) {
  return QString::fromLocal8Bit(cell->Data(), static_cast<qsizetype>(cell->Size()));
}

// Returning freed memory walks the allocator's free lists; after this many bytes of drained lines
// it hands back at least as much as the walk costs.
constexpr std::size_t kReturnMemoryAfterBytes = 16u << 20;

void RepaintLabel(QLabel* label) { label->repaint(); }

// A posted change of Panel2 or of the status label carries its ticket in front of its text.
std::string WithTicket(std::uint64_t ticket, const std::string& text) {
  std::string payload(sizeof ticket, '\0');
  std::memcpy(payload.data(), &ticket, sizeof ticket);
  return payload + text;
}

std::uint64_t TicketOf(const MessageCell* cell) {
  std::uint64_t ticket = 0;
  std::memcpy(&ticket, cell->Data(), sizeof ticket);
  return ticket;
}

// A poster waits while this many bytes of output lines wait in the queue, until it is down to half.
constexpr std::int64_t kBacklogHighBytes = 1 << 20;
constexpr std::int64_t kBacklogLowBytes = kBacklogHighBytes / 2;
// A window that drains nothing for this long is taken to be busy elsewhere.
constexpr auto kBacklogPatience = std::chrono::milliseconds(50);

std::int64_t BacklogBytes(const MessageCell* cell) {
  return static_cast<std::int64_t>(sizeof(MessageCell) + cell->Size() + 1);
}

bool IsOutputLine(unsigned messageNumber) {
  return messageNumber == binding::UM_PRINT || messageNumber == binding::UM_ERRPRINT;
}

std::string TextAfterTicket(const MessageCell* cell) {
  constexpr std::size_t kTicketSize = sizeof(std::uint64_t);
  return std::string(cell->Data() + kTicketSize, cell->Size() - kTicketSize);
}

}  // namespace

// ---- Posting (any thread) -----------------------------------------------------------------------

bool TForm1::PostText(unsigned messageNumber, const std::string& text) {
  const bool outputLine = IsOutputLine(messageNumber);
  // The log takes the line as it is delivered, before it waits for the window.
  if (outputLine) {
    ProgramOutputLog().Write(messageNumber == binding::UM_PRINT ? "stdout" : "stderr", text);
  }
  ChangeOrder* order = OrderOf(messageNumber);
  // Output lines, the flood, go as they are, without a copy.
  const std::string ticketed = order != nullptr ? WithTicket(order->Ask(), text) : std::string();
  const std::string& payload = order != nullptr ? ticketed : text;
  MessageCell* cell = MessageCell::Create(messageNumber, payload.data(), payload.size());
  if (cell == nullptr) return false;
  const std::int64_t bytes = outputLine ? BacklogBytes(cell) : 0;
  backlog_.bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (!messages_.Post(cell)) {
    backlog_.bytes.fetch_sub(bytes, std::memory_order_relaxed);
    MessageCell::Destroy(cell);  // a cell whose post failed stays with the sender
    return false;
  }
  if (outputLine && backlog_.bytes.load(std::memory_order_relaxed) > kBacklogHighBytes &&
      !IsWindowThread()) {
    WaitForBacklog();
  }
  return true;
}

void TForm1::WaitForBacklog() {
  std::uint64_t seen = backlog_.slices.load();
  if (backlog_.openedAt.load() == seen) return;  // the window is busy elsewhere
  backlog_.holds.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(backlog_.mutex);
  while (backlog_.bytes.load() > kBacklogLowBytes) {
    const bool drainedSome = backlog_.drained.wait_for(lock, kBacklogPatience, [&] {
      return backlog_.bytes.load() <= kBacklogLowBytes || backlog_.slices.load() != seen;
    });
    if (!drainedSome) {
      backlog_.openedAt.store(seen);
      return;
    }
    seen = backlog_.slices.load();
  }
}

bool TForm1::IsWindowThread() const { return std::this_thread::get_id() == windowThread_; }

TForm1::ChangeOrder* TForm1::OrderOf(unsigned messageNumber) {
  switch (messageNumber) {
    case binding::UM_PANEL2:
      return &panel2Order_;
    case binding::UM_STATPRINT:
    case binding::UM_STATUSERROR:
      return &statusOrder_;
    default:
      return nullptr;
  }
}

void TForm1::SetBackgroundIndicator(std::uint32_t colour) {
  if (IsWindowThread()) {
    ColourPanel2(panel2Order_.Ask(), colour);
  } else {
    PostText(binding::UM_PANEL2, std::to_string(colour));
  }
}

void TForm1::ShowStatusError() {
  if (IsWindowThread()) {
    ShowStatus(statusOrder_.Ask(), QStringLiteral("Error"));
  } else {
    PostText(binding::UM_STATUSERROR, {});
  }
}

void TForm1::ColourPanel2(std::uint64_t ticket, std::uint32_t colour) {
  CX_WINDOW_THREAD_ONLY();
  if (panel2Order_.Admit(ticket)) SetPanelColour(Panel2, colour);
}

void TForm1::ShowStatus(std::uint64_t ticket, const QString& text) {
  CX_WINDOW_THREAD_ONLY();
  if (!statusOrder_.Admit(ticket)) return;
  // Blank first, so a shorter text leaves no trace of a longer one before it.
  Label3->setText(QString(22, QLatin1Char(' ')));
  Label3->setText(text);
  RepaintLabel(Label3);
}

void TForm1::ScheduleReleaseCheck() {
  if (IsWindowThread()) {
    if (!binding::Simulator().ReleaseWhenSafe()) releaseTimer_->start();
  } else {
    PostText(binding::UM_RELEASECHECK, {});
  }
}

std::string TForm1::WantedVectorName() const { return wantedName_.Read(); }

const TForm1::MonitoredVector& TForm1::Monitored() const {
  CX_WINDOW_THREAD_ONLY();
  return monitored_;
}

void TForm1::ShowMonitoredPlot(const std::string& plotLabel, const std::string& vectorName) {
  if (IsWindowThread()) {
    monitored_ = {FromLibrary(plotLabel), FromLibrary(vectorName)};
    return;
  }
  std::string fields = plotLabel;
  fields += '\0';
  fields += vectorName;
  PostText(binding::UM_MONITOREDPLOT, fields);
}

// Off the window's thread the monitor's display changes wait in their slots, where a newer one
// replaces one the window has not shown yet: the queue holds at most one UM_MONITOR per slot
// however many points arrive, and what stays on screen is the latest. The wake rides the queue,
// so a change is never shown before the lines posted ahead of the first change still waiting;
// it may be shown ahead of lines posted after that one.

void TForm1::ShowScaleVectorName(const std::string& name) {
  if (IsWindowThread()) {
    pendingScaleName_.Take();  // whatever waits is older than this
    Edit4->setText(FromLibrary(name));
    Edit4->setCursorPosition(0);
    return;
  }
  if (pendingScaleName_.Put(std::make_unique<std::string>(name))) WakeForMonitor();
}

void TForm1::ShowMonitoredValues(const std::string& vectorName, const std::string& value,
                                 const std::string& scaleValue) {
  if (IsWindowThread()) {
    pendingRefresh_.Take();
    ApplyMonitorRefresh({vectorName, value, scaleValue});
    return;
  }
  if (pendingRefresh_.Put(
          std::make_unique<MonitorRefresh>(MonitorRefresh{vectorName, value, scaleValue}))) {
    WakeForMonitor();
  }
}

void TForm1::WakeForMonitor() {
  if (PostText(binding::UM_MONITOR, {})) return;
  // No wake could be posted: drop what waits, so that the next change tries again.
  pendingScaleName_.Take();
  pendingRefresh_.Take();
}

void TForm1::ApplyMonitorRefresh(const MonitorRefresh& refresh) {
  CX_WINDOW_THREAD_ONLY();
  Edit1->setText(FromLibrary(refresh.vectorName));
  Edit1->setCursorPosition(0);
  Label9->setText(FromLibrary(refresh.value));
  RepaintLabel(Label9);
  Label10->setText(FromLibrary(refresh.scaleValue));
  RepaintLabel(Label10);
}

void TForm1::ShowLatestMonitorValues() {
  CX_WINDOW_THREAD_ONLY();
  FlushPendingLines();  // the lines posted before the change come first
  if (std::unique_ptr<std::string> name = pendingScaleName_.Take()) {
    Edit4->setText(FromLibrary(*name));
    Edit4->setCursorPosition(0);
  }
  if (std::unique_ptr<MonitorRefresh> refresh = pendingRefresh_.Take()) {
    ApplyMonitorRefresh(*refresh);
  }
}

// ---- Direct appends (window's thread) ----------------------------------------------------------

void TForm1::AppendToStdout(const std::string& line) {
  CX_WINDOW_THREAD_ONLY();
  ProgramOutputLog().Write("stdout", line);
  FlushPendingLines();  // a direct append lands after every line shown before it
  Memo1->AppendLine(FromLibrary(line));
}

void TForm1::AppendToStderr(const std::string& line) {
  CX_WINDOW_THREAD_ONLY();
  ProgramOutputLog().Write("stderr", line);
  FlushPendingLines();
  Memo2->AppendLine(FromLibrary(line));
}

// ---- Receiving (window's thread) ---------------------------------------------------------------

void TForm1::OnPrint(MessageCell* cell) {
  CX_WINDOW_THREAD_ONLY();
  drainedSinceReturn_ += sizeof(MessageCell) + cell->Size() + 1;
  backlog_.bytes.fetch_sub(BacklogBytes(cell), std::memory_order_relaxed);
  pendingStdout_.Add(cell);
  MessageCell::Destroy(cell);
}

void TForm1::OnErrPrint(MessageCell* cell) {
  CX_WINDOW_THREAD_ONLY();
  drainedSinceReturn_ += sizeof(MessageCell) + cell->Size() + 1;
  backlog_.bytes.fetch_sub(BacklogBytes(cell), std::memory_order_relaxed);
  pendingStderr_.Add(cell);
  MessageCell::Destroy(cell);
}

void TForm1::OnRefPrint(MessageCell* cell) {
  CX_WINDOW_THREAD_ONLY();
  Label4->setText(FromLibrary(cell));
  RepaintLabel(Label4);
  MessageCell::Destroy(cell);
}

void TForm1::OnStatPrint(MessageCell* cell) {
  CX_WINDOW_THREAD_ONLY();
  ShowStatus(TicketOf(cell), FromLibrary(TextAfterTicket(cell)));
  MessageCell::Destroy(cell);
}

// Decodes as FromLibrary does, straight onto the end of the text, so that a line costs no
// allocation of its own. Each line is decoded on its own: a line cut off inside a character does
// not spill into the next.
void TForm1::PendingLines::Add(const MessageCell* cell) {
  static QStringDecoder decoder(QStringDecoder::System, QStringDecoder::Flag::Stateless);
  const QByteArrayView bytes(cell->Data(), static_cast<qsizetype>(cell->Size()));
  const qsizetype start = text.size() + (count > 0 ? 1 : 0);
  // A byte never decodes to more than one UTF-16 unit, so this is room enough.
  text.resize(start + bytes.size());
  if (count > 0) text[start - 1] = QLatin1Char('\n');
  const QChar* end = decoder.appendToBuffer(text.data() + start, bytes);
  text.truncate(end - text.constData());
  ++count;
}

void TForm1::FlushPendingLines() {
  CX_WINDOW_THREAD_ONLY();
  const qsizetype lines = pendingStdout_.count + pendingStderr_.count;
  if (lines == 0) return;
  QElapsedTimer clock;
  clock.start();
  for (auto [pane, pending] : {std::pair{Memo1, &pendingStdout_}, {Memo2, &pendingStderr_}}) {
    if (pending->count == 0) continue;
    pane->AppendText(pending->text);
    pending->text.clear();
    pending->count = 0;
  }
  // Learn what an append costs here, so that the next slice takes no more than fits its budget.
  const double measured = static_cast<double>(clock.nsecsElapsed()) / static_cast<double>(lines);
  appendCostNs = 0.7 * appendCostNs + 0.3 * measured;
}

void TForm1::Dispatch(platform::WindowMessage* message) {
  CX_WINDOW_THREAD_ONLY();
  switch (message->Number()) {
    case binding::UM_PRINT:
      OnPrint(message);
      return;
    case binding::UM_ERRPRINT:
      OnErrPrint(message);
      return;
    case binding::UM_REFPRINT:
      OnRefPrint(message);
      return;
    case binding::UM_STATPRINT:
      OnStatPrint(message);
      return;
    case binding::UM_PANEL2:
      ColourPanel2(TicketOf(message),
                   static_cast<std::uint32_t>(std::stoul(TextAfterTicket(message))));
      break;
    case binding::UM_STATUSERROR:
      ShowStatus(TicketOf(message), QStringLiteral("Error"));
      break;
    case binding::UM_RELEASECHECK:
      ScheduleReleaseCheck();
      break;
    case binding::UM_MONITOR:
      ShowLatestMonitorValues();
      break;
    case binding::UM_MONITOREDPLOT: {
      const char* plot = message->Data();
      ShowMonitoredPlot(plot, plot + std::strlen(plot) + 1);
      break;
    }
    default:
      qFatal("window message %u has no handler", message->Number());
  }
  platform::WindowMessage::Destroy(message);
}

bool TForm1::DrainPostedTexts() {
  CX_WINDOW_THREAD_ONLY();
  QElapsedTimer clock;
  clock.start();
  bool more = false;
  for (;;) {
    while (platform::WindowMessage* message = messages_.Take()) {
      Dispatch(message);
      const double pending = static_cast<double>(pendingStdout_.count + pendingStderr_.count);
      if (static_cast<double>(clock.nsecsElapsed()) + pending * appendCostNs > kSliceBudgetNs) {
        more = true;
        break;
      }
    }
    if (more) break;
    messages_.ReleaseWake();
    platform::WindowMessage* late = messages_.Take();
    if (late == nullptr) break;
    messages_.HoldWake();
    Dispatch(late);
  }
  FlushPendingLines();
  {
    // Posters that wait look again; taking the lock first, so that none misses the news.
    std::lock_guard lock(backlog_.mutex);
    backlog_.slices.fetch_add(1);
  }
  backlog_.drained.notify_all();
  if (drainedSinceReturn_ >= kReturnMemoryAfterBytes) {
    // The lines' own copies were freed as they were drained; a flood leaves many of them.
    platform::ReturnFreedMemory();
    drainedSinceReturn_ = 0;
  }
  // Come back through a timer rather than a posted event: posted events are served before input
  // and timers, so a queue that never runs dry would keep them out. The wake stays held until
  // then.
  if (more) drainTimer_->start();
  return more;
}

void TForm1::DrainAllPostedTexts() {
  while (DrainPostedTexts()) {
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
  CX_WINDOW_THREAD_ONLY();
  // The panes' documents grow and shrink by megabytes under a flood of lines.
  platform::KeepLargeFreedBlocksReturnable();
  drainTimer_ = new QTimer(this);
  drainTimer_->setSingleShot(true);
  drainTimer_->setInterval(0);
  connect(drainTimer_, &QTimer::timeout, this, [this] { DrainPostedTexts(); });
  releaseTimer_ = new QTimer(this);
  releaseTimer_->setSingleShot(true);
  releaseTimer_->setInterval(50);
  connect(releaseTimer_, &QTimer::timeout, this, [this] { ScheduleReleaseCheck(); });
  connect(Edit3, &QLineEdit::textChanged, this,
          [this](const QString& text) { wantedName_.Publish(text.toLocal8Bit().toStdString()); });
  messages_.SetWakeHandler([this] { QCoreApplication::postEvent(this, new QEvent(kDrainEvent)); });
  messages_.SetOpen(true);
  // A log that cannot be written says so once in the standard-error pane, from any thread.
  ProgramOutputLog().SetFailureHandler(
      [](const std::string& text) { binding::AppendLine(false, text); });
}

void TForm1::StopReceiving() {
  CX_WINDOW_THREAD_ONLY();
  ProgramOutputLog().SetFailureHandler(nullptr);
  messages_.SetOpen(false);
  messages_.SetWakeHandler(nullptr);
  // Free what was posted but never shown.
  while (platform::WindowMessage* message = messages_.Take()) {
    platform::WindowMessage::Destroy(message);
  }
}
