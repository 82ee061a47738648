// Output flood: how fast lines printed on a simulator thread reach the standard-output pane, what
// memory they take, and whether the window stays responsive meanwhile. Both panes hold the same
// number of lines (the bench's default line limit); the bench's pane moves older lines aside, and
// after the flood its Save output must give back every line once and in order.
//
//   flood_bench flood FIXTURE_PATH [LINES]   lines printed through the print callback by the
//                                            fixture library's own thread
//   flood_bench checked FIXTURE_PATH [LINES] the flood with the contract checks on
//   flood_bench baseline [LINES]             the same lines appended a thousand per call to a
//                                            plain QPlainTextEdit on the window's thread
//
// Each mode prints one line of results; run_flood_bench.sh runs both and compares them. Peak
// memory is the process's high-water mark, so each mode runs in a process of its own.
//
// Responsiveness is measured twice: the longest gap between ticks of a 10 ms timer on the
// window's thread, and, under an X server, the longest answer to the pings a window manager sends
// before it greys out a window that seems hung (_NET_WM_PING every 20 ms), sent and timed by a
// small X client of this program's own on a connection and thread of its own.
//
// With QT_LINUX_ACCESSIBILITY_ALWAYS_ON set, the flood waits for the accessibility bridge to come
// up first, so that the whole flood runs with it on.
#include <poll.h>
#include <xcb/xcb.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binding/attachment.h"
#include "binding/contract_checker.h"
#include "platform/shared_library.h"
#include "window/Unit1.h"

namespace {

constexpr int kLineLength = 60;

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// The text part of the fixture's flood line number seq of thread 0 ("0:<seq> xxx...").
QString FloodText(int seq) {
  std::string line = "stdout 0:" + std::to_string(seq);
  if (static_cast<int>(line.size()) < kLineLength) {
    line += ' ';
    line.resize(kLineLength, 'x');
  }
  return QString::fromStdString(line.substr(7));
}

// Longest gap between ticks of a 10 ms timer on the window's thread.
class TickWatch : public QObject {
 public:
  TickWatch() {
    timer_.setInterval(10);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0 && now - last_ > longest_) longest_ = now - last_;
      last_ = now;
    });
  }
  void Start() {
    clock_.start();
    last_ = -1;
    longest_ = 0;
    timer_.start();
  }
  double LongestGapMs() const { return static_cast<double>(longest_) / 1e6; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 longest_ = 0;
};

// Pings one top-level window as a window manager does and times the answers. The window's
// toolkit answers on the window's thread by sending the ping back to the root window, where
// this client listens for it.
class WindowPinger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::milliseconds(20);
  // How long pings still unanswered at the end are waited for; they count with what they waited.
  static constexpr auto kSettleLimit = std::chrono::seconds(10);

  ~WindowPinger() { Finish(); }

  // Starts pinging; false when there is no X server to reach.
  bool Start(std::uint32_t window) {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) != 0) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return false;
    }
    window_ = window;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    protocolsAtom_ = InternAtom("WM_PROTOCOLS");
    pingAtom_ = InternAtom("_NET_WM_PING");
    // The toolkit sends its answers to the root window for the clients that watch its structure.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Stops sending; the answers still due keep arriving while the window's thread runs on.
  void RequestStop() { stopping_ = true; }
  // Every ping answered, or given up on.
  bool Settled() const { return settled_; }
  void Finish() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
  }
  int Sent() const { return static_cast<int>(sentAt_.size()); }
  int Answered() const { return answered_; }
  double LongestAnswerMs() const { return longestNs_ / 1e6; }

 private:
  xcb_atom_t InternAtom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  void SendPing() {
    xcb_client_message_event_t ping{};
    ping.response_type = XCB_CLIENT_MESSAGE;
    ping.format = 32;
    ping.window = window_;
    ping.type = protocolsAtom_;
    ping.data.data32[0] = pingAtom_;
    ping.data.data32[1] = static_cast<std::uint32_t>(sentAt_.size());  // in place of a timestamp
    ping.data.data32[2] = window_;
    sentAt_.push_back(Clock::now());
    answeredAt_.push_back(false);
    xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&ping));
    xcb_flush(connection_);
  }

  void TakeAnswers() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const auto now = Clock::now();
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event);
        const std::uint32_t seq = answer->data.data32[1];
        if (answer->window == root_ && answer->type == protocolsAtom_ &&
            answer->data.data32[0] == pingAtom_ && seq < sentAt_.size() && !answeredAt_[seq]) {
          answeredAt_[seq] = true;
          ++answered_;
          Note(now - sentAt_[seq]);
        }
      }
      std::free(event);
    }
  }

  void Note(Clock::duration waited) {
    longestNs_ = std::max(longestNs_, std::chrono::duration<double, std::nano>(waited).count());
  }

  void Run() {
    pollfd socket{xcb_get_file_descriptor(connection_), POLLIN, 0};
    auto next = Clock::now();
    Clock::time_point stoppedAt{};
    for (;;) {
      const auto now = Clock::now();
      if (!stopping_ && now >= next) {
        SendPing();
        next += kInterval;
      }
      TakeAnswers();
      if (stopping_) {
        if (stoppedAt == Clock::time_point{}) stoppedAt = now;
        if (answered_ == Sent() || now - stoppedAt > kSettleLimit) break;
      }
      const auto wait =
          stopping_ ? std::chrono::milliseconds(5)
                    : std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()) +
                          std::chrono::milliseconds(1);
      poll(&socket, 1, static_cast<int>(std::max<long>(0, wait.count())));
      TakeAnswers();
      if (xcb_connection_has_error(connection_) != 0) break;
    }
    const auto end = Clock::now();
    for (std::size_t seq = 0; seq < sentAt_.size(); ++seq) {
      if (!answeredAt_[seq]) Note(end - sentAt_[seq]);
    }
    settled_ = true;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_window_t root_ = 0;
  xcb_atom_t protocolsAtom_ = XCB_ATOM_NONE;
  xcb_atom_t pingAtom_ = XCB_ATOM_NONE;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> settled_{false};
  // Touched by the pinging thread only, read after it has ended.
  std::vector<Clock::time_point> sentAt_;
  std::vector<bool> answeredAt_;
  int answered_ = 0;
  double longestNs_ = 0.0;
};

// The plain pane: the last lines of the flood, as many as it holds, once and in order.
bool PlainPaneIsComplete(const QPlainTextEdit& pane, int lines, int limit) {
  const int held = std::min(lines, limit);
  if (pane.document()->blockCount() != held) return false;
  QTextBlock block = pane.document()->begin();
  for (int i = lines - held; i < lines; ++i, block = block.next()) {
    if (block.text() != FloodText(i)) return false;
  }
  return true;
}

// What Save output wrote: the pane's first empty line, then every flood line once and in order,
// with the pane's one note about moving lines among them.
bool SavedOutputIsComplete(const QString& path, int lines) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  if (file.readLine() != "\n") return false;
  int next = 0;
  int notes = 0;
  while (!file.atEnd()) {
    QByteArray line = file.readLine();
    if (!line.endsWith('\n')) return false;
    line.chop(1);
    if (line.startsWith("DNote: this pane keeps")) {
      ++notes;
      continue;
    }
    if (next >= lines || line != FloodText(next).toUtf8()) return false;
    ++next;
  }
  return next == lines && notes <= 1;
}

// With the bridge asked for, waits (bounded) until it has come up; whether it is on.
bool AccessibilityOn() {
  if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")) {
    QElapsedTimer waited;
    waited.start();
    while (!QAccessible::isActive() && waited.elapsed() < 20'000) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
  }
  return QAccessible::isActive();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString mode = argc > 1 ? QString(argv[1]) : QString();
  const bool checked = mode == QLatin1String("checked");
  const bool flood = mode == QLatin1String("flood") || checked;
  if ((!flood && mode != QLatin1String("baseline")) || (flood && argc < 3)) {
    std::fprintf(stderr,
                 "usage: flood_bench flood|checked FIXTURE_PATH [LINES] | baseline [LINES]\n");
    return 2;
  }
  if (checked) binding::contract::Enable();
  const int countArg = flood ? 3 : 2;
  const int lines = argc > countArg ? std::atoi(argv[countArg]) : 1'000'000;

  // The plain pane has the size and font of the bench's standard-output pane, no undo history,
  // as the bench's panes have none, and the same line limit.
  const int limit = OutputPane::DefaultLineLimit();
  std::unique_ptr<TForm1> window;
  std::unique_ptr<QPlainTextEdit> plainPane;
  QPlainTextEdit* pane = nullptr;
  if (flood) {
    window = std::make_unique<TForm1>();
    window->show();
    pane = window->Memo1;
  } else {
    plainPane = std::make_unique<QPlainTextEdit>();
    plainPane->setUndoRedoEnabled(false);
    plainPane->setMaximumBlockCount(limit);
    plainPane->resize(777, 197);
    QFont paneFont(QStringLiteral("Courier New"));
    paneFont.setStyleHint(QFont::TypeWriter);
    paneFont.setPixelSize(11);
    plainPane->setFont(paneFont);
    plainPane->show();
    pane = plainPane.get();
  }
  QApplication::processEvents();
  const bool accessibility = AccessibilityOn();

  int (*joinThreads)() = nullptr;
  std::function<void()> startFeeding;
  if (flood) {
    if (binding::AttachLibrary(argv[2]) != binding::AttachOutcome::Attached) {
      std::fprintf(stderr, "cannot attach %s\n", argv[2]);
      return 2;
    }
    auto startFlood = reinterpret_cast<void (*)(int, int, int)>(
        platform::BindSymbol(binding::Simulator().Handle(), "fx_flood"));
    joinThreads = reinterpret_cast<int (*)()>(
        platform::BindSymbol(binding::Simulator().Handle(), "fx_join_threads"));
    if (startFlood == nullptr || joinThreads == nullptr) {
      std::fprintf(stderr, "%s is not the fixture library\n", argv[2]);
      return 2;
    }
    startFeeding = [=] { startFlood(1, lines, kLineLength); };
  }
  int next = 0;
  QTimer feed;
  QObject::connect(&feed, &QTimer::timeout, [&] {
    QStringList batch;
    for (int i = 0; i < 1000 && next < lines; ++i) batch.append(FloodText(next++));
    pane->appendPlainText(batch.join(QLatin1Char('\n')));
    if (next >= lines) feed.stop();
  });
  if (!flood) startFeeding = [&] { feed.start(0); };

  WindowPinger pinger;
  const bool pinging = QGuiApplication::platformName() == QLatin1String("xcb") &&
                       pinger.Start(static_cast<std::uint32_t>(pane->window()->winId()));
  TickWatch ticks;
  QElapsedTimer clock;
  qint64 elapsedNs = -1;
  ticks.Start();
  clock.start();
  startFeeding();
  // The flood is over once the last line is in the pane; then the pings still due are answered.
  std::int64_t appended = 0;
  if (flood) {
    QObject::connect(window->Memo1, &OutputPane::LinesAppended, [&](const QString& text) {
      if (!text.startsWith(QLatin1String("DNote: "))) appended += text.count(QLatin1Char('\n')) + 1;
    });
  }
  QTimer done;
  QObject::connect(&done, &QTimer::timeout, [&] {
    if (elapsedNs < 0 && (flood ? appended >= lines : next >= lines)) {
      elapsedNs = clock.nsecsElapsed();
      pinger.RequestStop();
    }
    if (elapsedNs >= 0 && (!pinging || pinger.Settled())) app.quit();
  });
  done.start(1);
  app.exec();
  pinger.Finish();
  if (joinThreads != nullptr) joinThreads();

  const double seconds = static_cast<double>(elapsedNs) / 1e9;
  const long peakKiB = PeakResidentKiB();
  bool ok = false;
  double saveSeconds = 0.0;
  if (flood) {
    QTemporaryDir directory;
    const QString saved = directory.filePath(QStringLiteral("stdout.txt"));
    QString reason;
    QElapsedTimer saving;
    saving.start();
    const bool written = window->Memo1->SaveOutput(saved, reason);
    saveSeconds = static_cast<double>(saving.nsecsElapsed()) / 1e9;
    if (!written) std::fprintf(stderr, "Save output failed: %s\n", qPrintable(reason));
    ok = written && SavedOutputIsComplete(saved, lines);
  } else {
    ok = PlainPaneIsComplete(*pane, lines, limit);
  }
  std::string ping = "-";
  if (pinging) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", pinger.LongestAnswerMs());
    ping = text;
  }
  std::printf(
      "%s lines=%d seconds=%.3f lines_per_second=%.0f longest_gap_ms=%.1f longest_ping_ms=%s "
      "pings=%d answered=%d accessibility=%s peak_mib=%.1f limit=%d save_seconds=%.1f "
      "complete=%s\n",
      checked ? "checked" : (flood ? "flood" : "baseline"), lines, seconds, lines / seconds,
      ticks.LongestGapMs(), ping.c_str(), pinger.Sent(), pinger.Answered(),
      accessibility ? "on" : "off", peakKiB / 1024.0, limit, saveSeconds, ok ? "yes" : "no");
  // A checked flood of the fixture's sound lines breaks no rule.
  if (checked && binding::contract::Program().BreachCount() != 0) {
    std::fputs(binding::contract::Program().Summary().c_str(), stderr);
    return 1;
  }
  return ok ? 0 : 1;
}
