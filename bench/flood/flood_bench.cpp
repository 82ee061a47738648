// Output flood: how fast a million lines printed on a simulator thread reach the standard-output
// pane, and whether the window stays responsive meanwhile.
//
//   flood_bench flood FIXTURE_PATH [LINES]   lines printed through the print callback by the
//                                            fixture library's own thread
//   flood_bench checked FIXTURE_PATH [LINES] the flood with the contract checks on
//   flood_bench baseline [LINES]             the same lines appended a thousand per call to the
//                                            same pane on the window's thread
//
// Each mode prints one line of results; run_flood_bench.sh runs both and compares them. Peak
// memory is the process's high-water mark, so each mode runs in a process of its own.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <string>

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

// Every flood line exactly once and in order, after the pane's first (empty) line.
bool LinesAreComplete(const OutputPane& pane, int lines) {
  const QStringList shown = pane.Lines();
  if (shown.size() != lines + 1 || !shown.front().isEmpty()) return false;
  for (int i = 0; i < lines; ++i) {
    if (shown[i + 1] != FloodText(i)) return false;
  }
  return true;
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

  TForm1 window;
  window.show();
  QApplication::processEvents();
  TickWatch ticks;
  QElapsedTimer clock;
  bool ok = true;

  if (flood) {
    if (binding::AttachLibrary(argv[2]) != binding::AttachOutcome::Attached) {
      std::fprintf(stderr, "cannot attach %s\n", argv[2]);
      return 2;
    }
    auto startFlood = reinterpret_cast<void (*)(int, int, int)>(
        platform::BindSymbol(binding::Simulator().Handle(), "fx_flood"));
    auto joinThreads = reinterpret_cast<int (*)()>(
        platform::BindSymbol(binding::Simulator().Handle(), "fx_join_threads"));
    if (startFlood == nullptr || joinThreads == nullptr) {
      std::fprintf(stderr, "%s is not the fixture library\n", argv[2]);
      return 2;
    }
    ticks.Start();
    clock.start();
    startFlood(1, lines, kLineLength);
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
      if (window.Memo1->LineCount() >= lines + 1) app.quit();
    });
    done.start(1);
    app.exec();
    joinThreads();
  } else {
    ticks.Start();
    clock.start();
    int next = 0;
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
      QStringList batch;
      for (int i = 0; i < 1000 && next < lines; ++i) batch.append(FloodText(next++));
      window.Memo1->AppendLines(batch);
      if (next >= lines) app.quit();
    });
    feed.start(0);
    app.exec();
  }
  const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  ok = LinesAreComplete(*window.Memo1, lines);
  std::printf(
      "%s lines=%d seconds=%.3f lines_per_second=%.0f longest_gap_ms=%.1f peak_mib=%.1f "
      "complete=%s\n",
      checked ? "checked" : (flood ? "flood" : "baseline"), lines, seconds, lines / seconds,
      ticks.LongestGapMs(), PeakResidentKiB() / 1024.0, ok ? "yes" : "no");
  // A checked flood of the fixture's sound lines breaks no rule.
  if (checked && binding::contract::Program().BreachCount() != 0) {
    std::fputs(binding::contract::Program().Summary().c_str(), stderr);
    ok = false;
  }
  return ok ? 0 : 1;
}
