// Waveform redraw: what one redraw of a plot costs with each candidate plotting library, for
// 10^5, 10^6 and 10^7 points, at full view and zoomed, all in the same run; then what a redraw
// of the waveform window itself costs with eight traces of MAX_POINTS points beside one trace.
//
//   waveform_bench [MAX_POINTS [window]]     (window: only the waveform window's redraws)
//
// A redraw is the whole path the waveform window takes when its view changes: min/max
// decimation per pixel column of the visible points, handing the decimated points to the
// library, and rendering the plot into a pixmap. Each line gives the median and the worst of a
// few redraws. The plot's data, a sine with noise and one narrow spike, is made once per size;
// each redraw checks that the spike is among the points drawn.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qcustomplot.h"
#include "window/waveform_decimation.h"
#include "window/waveform_window.h"

namespace {

constexpr int kWidth = 1000, kHeight = 600;
constexpr int kRedraws = 7;
constexpr int kAlternations = 31;
constexpr double kSpike = 5.0;

struct View {
  const char* name;
  double fraction;  // of the whole time span, centred on the spike
};
constexpr View kViews[] = {{"full", 1.0}, {"zoom 1%", 1e-2}, {"zoom 0.01%", 1e-4}};

// The candidates behind one interface: draw these points over this x range, y range fixed.
class Candidate {
 public:
  virtual ~Candidate() = default;
  virtual const char* Name() const = 0;
  virtual int Columns() const = 0;
  virtual void Draw(const std::vector<waveform::DrawnPoint>& points, double x0, double x1) = 0;
};

class CustomPlotCandidate : public Candidate {
 public:
  CustomPlotCandidate() {
    plot_.resize(kWidth, kHeight);
    plot_.addGraph();
    plot_.yAxis->setRange(-2, 6);
    plot_.show();
    plot_.replot();
  }
  const char* Name() const override { return "QCustomPlot"; }
  int Columns() const override { return plot_.axisRect()->width(); }
  void Draw(const std::vector<waveform::DrawnPoint>& points, double x0, double x1) override {
    QVector<QCPGraphData> data;
    data.reserve(static_cast<int>(points.size()));
    for (const auto& p : points) data.append(QCPGraphData(p.x, p.y));
    plot_.graph(0)->data()->set(data, true);
    plot_.xAxis->setRange(x0, x1);
    plot_.replot();
    image_ = plot_.grab();
  }

 private:
  QCustomPlot plot_;
  QPixmap image_;
};

class ChartsCandidate : public Candidate {
 public:
  ChartsCandidate() {
    series_ = new QLineSeries;
    chart_ = new QChart;
    chart_->legend()->hide();
    chart_->addSeries(series_);
    xAxis_ = new QValueAxis;
    yAxis_ = new QValueAxis;
    yAxis_->setRange(-2, 6);
    chart_->addAxis(xAxis_, Qt::AlignBottom);
    chart_->addAxis(yAxis_, Qt::AlignLeft);
    series_->attachAxis(xAxis_);
    series_->attachAxis(yAxis_);
    view_ = std::make_unique<QChartView>(chart_);
    view_->resize(kWidth, kHeight);
    view_->show();
    QApplication::processEvents();
  }
  const char* Name() const override { return "Qt Charts"; }
  int Columns() const override { return static_cast<int>(chart_->plotArea().width()); }
  void Draw(const std::vector<waveform::DrawnPoint>& points, double x0, double x1) override {
    QList<QPointF> list;
    list.reserve(static_cast<qsizetype>(points.size()));
    // Qt Charts has no line breaks: a NaN point is left out.
    for (const auto& p : points) {
      if (!std::isnan(p.y)) list.append(QPointF(p.x, p.y));
    }
    series_->replace(list);
    xAxis_->setRange(x0, x1);
    image_ = view_->grab();
  }

 private:
  QLineSeries* series_;
  QChart* chart_;
  QValueAxis *xAxis_, *yAxis_;
  std::unique_ptr<QChartView> view_;
  QPixmap image_;
};

waveform::Trace MakeTrace(long n, long spikeAt) {
  std::vector<double> x(n), y(n);
  std::mt19937 random(42);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (long i = 0; i < n; ++i) {
    x[i] = i * 1e-6;
    y[i] = std::sin(2 * M_PI * 50 * x[i]) + noise(random);
  }
  y[spikeAt] = kSpike;
  waveform::Trace trace;
  trace.AppendScale(x.data(), x.size());
  trace.AppendValues(y.data(), y.size());
  return trace;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Vectors made up in memory, as the library would hand them: one scale "time" and the values
// "v0" ... "v7", each a sine of its own phase with one narrow spike.
class MadeUpVectors : public waveform::VectorSource {
 public:
  static constexpr int kVectors = 8;
  explicit MadeUpVectors(long n) : time_(n), values_(kVectors, std::vector<double>(n)) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (long i = 0; i < n; ++i) time_[i] = i * 1e-6;
    for (int k = 0; k < kVectors; ++k) {
      for (long i = 0; i < n; ++i) {
        values_[k][i] = std::sin(2 * M_PI * 50 * time_[i] + k * 0.7) + noise(random);
      }
      values_[k][n * 6137 / 10000] = kSpike;
    }
  }
  bool Attached() override { return true; }
  bool Running() override { return false; }
  std::optional<std::string> FirstVectorName(const std::string&) override { return "time"; }
  waveform::VectorReading Read(
      const std::string& name, std::size_t from,
      const std::function<void(const double*, std::size_t)>& take) override {
    const std::string vector = name.substr(name.find('.') + 1);
    const std::vector<double>* values = vector == "time" ? &time_ : nullptr;
    if (vector.size() == 2 && vector[0] == 'v') values = &values_[vector[1] - '0'];
    if (values == nullptr) return {waveform::ReadStatus::NotFound, 0};
    if (values->size() > from) take(values->data() + from, values->size() - from);
    return {waveform::ReadStatus::Values, static_cast<long>(values->size())};
  }

 private:
  std::vector<double> time_;
  std::vector<std::vector<double>> values_;
};

// The machine's load over the last minute, as the kernel reports it; -1 where it does not.
double LoadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  bool ok = false;
  const double load =
      QString::fromLatin1(file.readLine()).section(QLatin1Char(' '), 0, 0).toDouble(&ok);
  return ok ? load : -1;
}

// One redraw of the window at a view: the new range, the decimation of every trace, the
// picture. What a zoom step costs.
double RedrawMs(WaveformWindow& window, double x0, double x1) {
  QElapsedTimer clock;
  clock.start();
  window.Plot->xAxis->setRange(x0, x1);
  window.Plot->replot();
  const QPixmap image = window.Plot->grab();
  return clock.nsecsElapsed() / 1e6;
}

// Redraws of the waveform window with one trace and with eight, at full view and zoomed, and
// the measurements over the view (made once the view settles, not at every redraw). The two
// windows are open side by side and redrawn in turn, first one then the other and the other
// way round, so that both see the same machine: the load of the moment and what the other left
// in the caches. Whether eight traces cost at most three times one at every view.
bool CompareTraceCounts(long n) {
  MadeUpVectors source(n);
  std::printf(
      "\nwaveform window, %ld points a trace, median and worst of %d redraws taken in turn, "
      "times in ms\n",
      n, kAlternations);
  std::printf("%-7s %-11s %12s %10s %14s\n", "traces", "view", "redraw", "worst", "measurements");
  WaveformWindow one(source, "p", "v0", "time");
  WaveformWindow eight(source, "p", "v0", "time");
  for (int k = 1; k < MadeUpVectors::kVectors; ++k) eight.AddTrace("p", "v" + std::to_string(k));
  WaveformWindow* const windows[2] = {&one, &eight};
  for (WaveformWindow* window : windows) {
    window->resize(kWidth, kHeight + 200);
    window->show();
    window->PlaceCursor(WaveformWindow::Cursor::A, 0);  // the readout is kept up as well
  }
  QApplication::processEvents();
  const double loadBefore = LoadAverage();
  const double span = source.Read("p.time", 0, [](const double*, std::size_t) {}).length * 1e-6;
  const double centre = span * 0.6137;
  bool within = true;
  std::vector<std::string> ratios;
  for (const View& view : kViews) {
    const double x0 = view.fraction >= 1 ? 0 : centre - span * view.fraction / 2;
    const double x1 = view.fraction >= 1 ? span : centre + span * view.fraction / 2;
    std::vector<double> redrawMs[2];
    for (WaveformWindow* window : windows) RedrawMs(*window, x0, x1);  // settles the layout
    for (int r = 0; r < kAlternations; ++r) {
      // A step of its own at every redraw, so that nothing can be kept from the one before.
      const double shift = (r + 1) * 1e-9;
      for (int k = 0; k < 2; ++k) {
        const int w = r % 2 == 0 ? k : 1 - k;
        redrawMs[w].push_back(RedrawMs(*windows[w], x0 + shift, x1 + shift));
      }
    }
    for (int w = 0; w < 2; ++w) {
      QElapsedTimer clock;
      clock.start();
      windows[w]->MeasurementText();
      const double measureMs = clock.nsecsElapsed() / 1e6;
      std::printf("%-7d %-11s %12.2f %10.2f %14.2f\n", windows[w]->TraceCount(), view.name,
                  Median(redrawMs[w]), *std::max_element(redrawMs[w].begin(), redrawMs[w].end()),
                  measureMs);
    }
    const double ratio = Median(redrawMs[1]) / Median(redrawMs[0]);
    within = within && ratio <= 3;
    char line[128];
    std::snprintf(line, sizeof line, "eight traces / one trace, %s: %.2f (target <= 3)", view.name,
                  ratio);
    ratios.push_back(line);
  }
  for (const std::string& line : ratios) std::printf("%s\n", line.c_str());
  std::printf("load average (1 min) before: %.2f, after: %.2f\n", loadBefore, LoadAverage());
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const long maxPoints = argc > 1 ? std::atol(argv[1]) : 10000000;
  // "window" after the size: only the waveform window's redraws.
  if (argc > 2 && std::string(argv[2]) == "window") {
    const bool within = CompareTraceCounts(maxPoints);
    return within || maxPoints < 10000000 ? 0 : 1;
  }
  std::vector<std::unique_ptr<Candidate>> candidates;
  candidates.push_back(std::make_unique<CustomPlotCandidate>());
  candidates.push_back(std::make_unique<ChartsCandidate>());

  std::printf("platform %s, plot %dx%d px, median and worst of %d redraws, times in ms\n",
              qPrintable(QGuiApplication::platformName()), kWidth, kHeight, kRedraws);
  std::printf("%-12s %9s %-11s %8s %12s %12s %10s %s\n", "library", "points", "view", "drawn",
              "decimate", "redraw", "worst", "spike");
  bool allSpikes = true;
  double worstAtMax = 0;
  for (long n = 100000; n <= maxPoints; n *= 10) {
    const long spikeAt = n * 6137 / 10000;
    const waveform::Trace trace = MakeTrace(n, spikeAt);
    const double span = trace.Scale().back() - trace.Scale().front();
    const double centre = trace.Scale()[spikeAt];
    for (const View& view : kViews) {
      const double x0 =
          view.fraction >= 1 ? trace.Scale().front() : centre - span * view.fraction / 2;
      const double x1 =
          view.fraction >= 1 ? trace.Scale().back() : centre + span * view.fraction / 2;
      for (auto& candidate : candidates) {
        std::vector<double> decimateMs, redrawMs;
        std::vector<waveform::DrawnPoint> points;
        bool spikeSeen = true;
        for (int r = 0; r < kRedraws; ++r) {
          QElapsedTimer clock;
          clock.start();
          waveform::Decimate(trace, x0, x1, candidate->Columns(), points);
          decimateMs.push_back(clock.nsecsElapsed() / 1e6);
          candidate->Draw(points, x0, x1);
          redrawMs.push_back(clock.nsecsElapsed() / 1e6);
          spikeSeen = spikeSeen && std::any_of(points.begin(), points.end(),
                                               [](const auto& p) { return p.y == kSpike; });
        }
        allSpikes = allSpikes && spikeSeen;
        const double worst = *std::max_element(redrawMs.begin(), redrawMs.end());
        if (n == maxPoints && std::string(candidate->Name()) == "QCustomPlot") {
          worstAtMax = std::max(worstAtMax, worst);
        }
        std::printf("%-12s %9ld %-11s %8zu %12.2f %12.2f %10.2f %s\n", candidate->Name(), n,
                    view.name, points.size(), Median(decimateMs), Median(redrawMs), worst,
                    spikeSeen ? "kept" : "LOST");
      }
    }
  }
  std::printf(
      "worst QCustomPlot redraw at %ld points: %.2f ms (target <= 50); spike kept in every "
      "redraw: %s\n",
      maxPoints, worstAtMax, allSpikes ? "yes" : "no");
  const bool within = CompareTraceCounts(maxPoints);
  // Timings decide the exit status only at full size; the small run on every test run only
  // keeps the benchmark working.
  return allSpikes && (within || maxPoints < 10000000) ? 0 : 1;
}
