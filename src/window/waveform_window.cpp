#include "window/waveform_window.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "binding/attachment.h"
#include "qcustomplot.h"
#include "window/dialogs.h"
#include "window/whole_file.h"

namespace waveform {

namespace {

using binding::EntryPoint;

unsigned attachments = 0;  // attaches so far; window's thread

// The entry points of the attached library, through the one call helper. The window refreshes a
// few times a second, so an entry point the library lacks counts as an empty answer rather than
// a report each time. What a call returns is read before the next one.
class LibrarySource : public VectorSource {
 public:
  bool Attached() override { return binding::LibraryAttached.load(); }
  unsigned Attachment() override { return attachments; }

  bool Running() override {
    if (!binding::Simulator().Bound(EntryPoint::Corvex_running)) return false;
    return binding::Call<EntryPoint::Corvex_running>().value_or(false);
  }

  std::optional<std::string> FirstVectorName(const std::string& plot) override {
    if (!binding::Simulator().Bound(EntryPoint::Corvex_AllVecs)) return std::nullopt;
    std::string name = plot;  // the library takes a char*; it gets a copy of its own
    char** list = binding::Call<EntryPoint::Corvex_AllVecs>(name.data()).value_or(nullptr);
    // Only the first entry is read: a list that lacks its closing null is never walked.
    if (list == nullptr || list[0] == nullptr) return std::nullopt;
    return std::string(list[0]);
  }

  VectorReading Read(const std::string& qualifiedName, std::size_t from,
                     const std::function<void(const double*, std::size_t)>& take) override {
    if (!binding::Simulator().Bound(EntryPoint::cxGet_Vec_Info)) return {ReadStatus::NotFound, 0};
    std::string name = qualifiedName;
    // Read on the window's thread right after the call: the library is released only there.
    const VectorData* record =
        binding::Call<EntryPoint::cxGet_Vec_Info>(name.data()).value_or(nullptr);
    if (record == nullptr) return {ReadStatus::NotFound, 0};
    const long length = record->length;
    if (length > static_cast<long>(from)) {
      if (record->realData == nullptr) return {ReadStatus::NoRealValues, length};
      take(record->realData + from, static_cast<std::size_t>(length) - from);
    }
    return {ReadStatus::Values, length};
  }
};

// Tick labels with as many digits as it takes to tell neighbouring ticks apart (at least six):
// zoomed in far from zero, 1.00000001 and 1.00000002.
class DistinctTicker : public QCPAxisTicker {
 protected:
  double getTickStep(const QCPRange& range) override {
    const double step = QCPAxisTicker::getTickStep(range);
    const double magnitude = std::max(std::abs(range.lower), std::abs(range.upper));
    digits_ = step > 0 && magnitude > step
                  ? std::clamp(static_cast<int>(std::ceil(std::log10(magnitude / step))) + 1, 6,
                               std::numeric_limits<double>::max_digits10)
                  : 6;
    return step;
  }
  QString getTickLabel(double tick, const QLocale& locale, QChar formatChar,
                       int precision) override {
    return QCPAxisTicker::getTickLabel(tick, locale, formatChar, std::max(precision, digits_));
  }
  int digits_ = 6;
};

// Tick labels of the scale axis in the engineering prefix of the view ("2.5" on an axis in ms).
class EngineeringTicker : public DistinctTicker {
 public:
  double factor = 1.0;

 protected:
  QString getTickLabel(double tick, const QLocale&, QChar, int) override {
    // A tick that should be 0 may come out a rounding error away from it.
    const double scaled = std::abs(tick) < 1e-12 * std::abs(factor) ? 0.0 : tick / factor;
    return QString::fromStdString(ShortNumberText(scaled, digits_));
  }
};

}  // namespace

VectorSource& LibraryVectors() {
  static LibrarySource source;
  return source;
}

void NoteAttach() { ++attachments; }

}  // namespace waveform

// ---- Creation ----------------------------------------------------------------------------------

namespace {

QString Text(const std::string& text) { return QString::fromLocal8Bit(text); }

// The narrowest span an axis shows, in steps of a double at the magnitude of the view and the
// points: ticks stay apart, and so do their labels.
constexpr double kFinestSpanSteps = 4096;
// The widest span, as a multiple of the span that shows every point.
constexpr double kWidestSpanFits = 10;

// A range that shows [low, high] with a margin, also when the two are equal.
std::pair<double, double> Padded(double low, double high, double margin) {
  if (high > low) {
    const double pad = (high - low) * margin;
    return {low - pad, high + pad};
  }
  const double pad = low != 0 ? std::abs(low) * 0.1 : 1.0;
  return {low - pad, high + pad};
}

}  // namespace

WaveformWindow::WaveformWindow(waveform::VectorSource& source, std::string plot, std::string vector,
                               std::string scaleName, QWidget* parent)
    : QWidget(parent, Qt::Window),
      source_(source),
      plot_(std::move(plot)),
      vector_(std::move(vector)),
      qualified_(plot_ + "." + vector_),
      scaleName_(std::move(scaleName)),
      attachment_(source_.Attachment()) {
  setWindowTitle(QStringLiteral("Plot ") + Text(qualified_));
  resize(760, 480);

  FitButton = new QPushButton(QStringLiteral("Fit all"), this);
  FitButton->setToolTip(QStringLiteral("Show every point (or double-click the plot)"));
  CsvButton = new QPushButton(QStringLiteral("Export CSV..."), this);
  CsvButton->setToolTip(QStringLiteral("Save the vector's points as time,value lines"));
  PngButton = new QPushButton(QStringLiteral("Export PNG..."), this);
  PngButton->setToolTip(QStringLiteral("Save the view as an image"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(FitButton);
  buttons->addWidget(CsvButton);
  buttons->addWidget(PngButton);
  buttons->addStretch();

  Plot = new QCustomPlot(this);
  Plot->setToolTip(
      QStringLiteral("Wheel: zoom the time axis. Drag: zoom into a rectangle. Right or middle "
                     "drag: move the view. Double-click: fit all."));
  Plot->setMouseTracking(true);
  Plot->setInteractions(QCP::iRangeZoom);
  Plot->axisRect()->setRangeZoom(Qt::Horizontal);
  Plot->setSelectionRectMode(QCP::srmZoom);
  Plot->addGraph();
  Plot->graph(0)->setAdaptiveSampling(false);  // it gets no more points than pixel columns
  Plot->graph(0)->setPen(QPen(QColor(0, 90, 200)));
  Plot->xAxis->setTicker(QSharedPointer<waveform::EngineeringTicker>::create());
  Plot->yAxis->setTicker(QSharedPointer<waveform::DistinctTicker>::create());
  Plot->xAxis->grid()->setSubGridVisible(true);
  Plot->yAxis->grid()->setSubGridVisible(true);
  Plot->yAxis->setLabel(Text(vector_));
  cursor_ = new QCPItemTracer(Plot);
  cursor_->setStyle(QCPItemTracer::tsCrosshair);
  cursor_->setPen(QPen(QColor(200, 60, 0), 0, Qt::DashLine));
  cursor_->setVisible(false);

  message_ = new QLabel(this);
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  readout_ = new QLabel(this);
  readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(Plot, 1);
  layout->addWidget(message_);
  layout->addWidget(readout_);

  connect(FitButton, &QPushButton::clicked, this, [this] {
    FitAll();
    Plot->replot();
  });
  connect(CsvButton, &QPushButton::clicked, this, &WaveformWindow::SaveCsv);
  connect(PngButton, &QPushButton::clicked, this, &WaveformWindow::SavePng);
  connect(Plot, &QCustomPlot::beforeReplot, this, &WaveformWindow::UpdateGraph);
  connect(Plot, &QCustomPlot::mousePress, this, &WaveformWindow::OnMousePress);
  connect(Plot, &QCustomPlot::mouseMove, this, &WaveformWindow::OnMouseMove);
  connect(Plot, &QCustomPlot::mouseRelease, this, &WaveformWindow::OnMouseRelease);
  connect(Plot, &QCustomPlot::mouseDoubleClick, this, [this] {
    FitAll();
    Plot->replot();
  });
  for (QCPAxis* axis : {Plot->xAxis, Plot->yAxis}) {
    connect(axis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this, axis](const QCPRange& range) {
              if (!settingRanges_) fitted_ = false;  // the user zoomed or moved the view
              BoundSpan(axis, range);
            });
  }

  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(kRefreshMs);
  connect(refreshTimer_, &QTimer::timeout, this, &WaveformWindow::Refresh);

  ChooseScale();
  Refresh();
  refreshTimer_->start();
}

WaveformWindow::~WaveformWindow() = default;

void WaveformWindow::closeEvent(QCloseEvent* event) {
  refreshTimer_->stop();
  QWidget::closeEvent(event);
}

// The opener's scale, else the plot's first vector: the library lists a plot's scale first.
void WaveformWindow::ChooseScale() {
  if (scaleName_.empty() && source_.Attached()) {
    if (const auto first = source_.FirstVectorName(plot_)) scaleName_ = *first;
  }
  if (scaleName_.empty()) {
    scaleByIndex_ = true;
    scaleProblem_ = "Plot " + plot_ +
                    " lists no vectors, so it has no scale: the values are "
                    "shown against their point number.";
  }
  Plot->xAxis->setLabel(scaleByIndex_ ? QStringLiteral("point") : Text(scaleName_));
}

// ---- Reading -----------------------------------------------------------------------------------

void WaveformWindow::Refresh() {
  if (!following_) return;
  // Another attachment's vector of the same name is not this one.
  const bool reattached = source_.Attachment() != attachment_;
  if (!source_.Attached() || reattached) {
    StopFollowing(reattached
                      ? "The library was detached and attached again: no values are read any more."
                      : "The library is not attached: no values are read" +
                            std::string(readOnce_ ? " any more." : "."));
    setWindowTitle(windowTitle() + QStringLiteral(" (detached)"));
    return;
  }
  // Vectors grow during the background run: read at every refresh while it is on, and once
  // more after it has ended. When idle, read now and then all the same: a run resumed and ended
  // between two refreshes, or a plot destroyed meanwhile, shows up there.
  const bool running = source_.Running();
  if (readOnce_ && !running && !wasRunning_ && sinceRead_.elapsed() < kIdleRefreshMs) return;
  wasRunning_ = running;
  readOnce_ = true;
  sinceRead_.start();

  const std::size_t before = trace_.Points();
  ReadVector();
  if (following_) ReadScale();
  const bool grew = trace_.Points() != before;
  ShowMessage();
  if (grew && fitted_) FitAll();
  if (grew || !following_) Plot->replot();
}

void WaveformWindow::ReadVector() {
  const std::size_t held = trace_.Values().size();
  const waveform::VectorReading read = source_.Read(
      qualified_, held,
      [this](const double* values, std::size_t count) { trace_.AppendValues(values, count); });
  const std::string heldText = std::to_string(held);
  switch (read.status) {
    case waveform::ReadStatus::NotFound:
      if (held == 0) {
        vectorProblem_ = "The library has no vector " + qualified_ + ".";
      } else {
        StopFollowing("The vector " + qualified_ + " is gone (its plot was destroyed): the " +
                      heldText + " values read before are shown.");
      }
      return;
    case waveform::ReadStatus::NoRealValues:
      vectorProblem_ = "The vector " + qualified_ + " has " + std::to_string(read.length) +
                       " values, but no real values to show.";
      return;
    case waveform::ReadStatus::Values:
      if (held > 0 && read.length < static_cast<long>(held)) {
        StopFollowing("The vector " + qualified_ + " shrank from " + heldText + " to " +
                      std::to_string(read.length) + " values (its plot was destroyed): the " +
                      heldText + " values read before are shown.");
      } else if (read.length <= 0) {
        vectorProblem_ = "The vector " + qualified_ + " has no values" +
                         (read.length < 0 ? " (the library gives a length of " +
                                                std::to_string(read.length) + ")."
                                          : " yet.");
      } else {
        vectorProblem_.clear();
      }
      return;
  }
}

void WaveformWindow::ReadScale() {
  if (scaleByIndex_) {
    std::vector<double> numbers;
    for (std::size_t i = trace_.Scale().size(); i < trace_.Values().size(); ++i) {
      numbers.push_back(static_cast<double>(i));
    }
    trace_.AppendScale(numbers.data(), numbers.size());
    return;
  }
  const std::string scale = plot_ + "." + scaleName_;
  const std::size_t held = trace_.Scale().size();
  const waveform::VectorReading read = source_.Read(
      scale, held,
      [this](const double* values, std::size_t count) { trace_.AppendScale(values, count); });
  if (read.status == waveform::ReadStatus::Values && read.length >= static_cast<long>(held)) {
    return;
  }
  if (held > 0) {
    StopFollowing("The scale vector " + scale + " lost its values (its plot was destroyed): the " +
                  std::to_string(trace_.Points()) + " points read before are shown.");
    return;
  }
  // Nothing read from it yet: a scale that cannot be read is no scale.
  scaleByIndex_ = true;
  scaleProblem_ = (read.status == waveform::ReadStatus::NotFound
                       ? "The plot's scale vector " + scale + " is not in the library"
                       : "The plot's scale vector " + scale + " has no real values") +
                  std::string(": the values are shown against their point number.");
  Plot->xAxis->setLabel(QStringLiteral("point"));
  ReadScale();
}

void WaveformWindow::StopFollowing(const std::string& why) {
  following_ = false;
  refreshTimer_->stop();
  vectorProblem_ = why;
  ShowMessage();
}

void WaveformWindow::ShowMessage() {
  QStringList lines;
  if (!vectorProblem_.empty()) lines.append(Text(vectorProblem_));
  if (!scaleProblem_.empty()) lines.append(Text(scaleProblem_));
  if (trace_.Points() - trace_.NonFinitePoints() == 1) {
    lines.append(
        QStringLiteral("The vector %1 has one point: it is drawn as a dot.").arg(Text(qualified_)));
  }
  if (trace_.NonFinitePoints() > 0) {
    lines.append(QStringLiteral("%1 of the %2 points have a NaN or infinite value or time and "
                                "are not drawn: the line breaks there.")
                     .arg(trace_.NonFinitePoints())
                     .arg(trace_.Points()));
  }
  message_->setText(lines.join(QLatin1Char('\n')));
  message_->setVisible(!lines.isEmpty());
}

QString WaveformWindow::Message() const { return message_->text(); }
QString WaveformWindow::Readout() const { return readout_->text(); }

// ---- The view ----------------------------------------------------------------------------------

void WaveformWindow::SetRanges(double xFrom, double xTo, double yFrom, double yTo) {
  settingRanges_ = true;
  Plot->xAxis->setRange(xFrom, xTo);
  Plot->yAxis->setRange(yFrom, yTo);
  settingRanges_ = false;
}

// Keeps a zoom within bounds: in no further than the values can be told apart, out no further
// than a few times all of them.
void WaveformWindow::BoundSpan(QCPAxis* axis, const QCPRange& range) {
  const waveform::Bounds& b = trace_.FiniteBounds();
  if (boundingSpan_ || !b.valid) return;
  const auto [low, high] =
      axis == Plot->xAxis ? Padded(b.xMin, b.xMax, 0.0) : Padded(b.yMin, b.yMax, 0.05);
  const double magnitude =
      std::max({std::abs(range.lower), std::abs(range.upper), std::abs(low), std::abs(high)});
  const double finest = kFinestSpanSteps * std::numeric_limits<double>::epsilon() * magnitude;
  const double widest = std::max(kWidestSpanFits * (high - low), finest);
  const double span = std::clamp(range.size(), finest, widest);
  if (span == range.size()) return;
  boundingSpan_ = true;
  axis->setRange(range.center() - span / 2, range.center() + span / 2);
  boundingSpan_ = false;
}

void WaveformWindow::FitAll() {
  fitted_ = true;
  const waveform::Bounds& b = trace_.FiniteBounds();
  if (!b.valid) return;
  const auto [x0, x1] = Padded(b.xMin, b.xMax, 0.0);
  const auto [y0, y1] = Padded(b.yMin, b.yMax, 0.05);
  SetRanges(x0, x1, y0, y1);
}

void WaveformWindow::UpdateGraph() {
  const QCPRange x = Plot->xAxis->range();
  // The plot's whole width: at least one column per pixel of the axis, also while resizing.
  waveform::Decimate(trace_, x.lower, x.upper, std::max(1, Plot->width()), drawn_);
  QVector<QCPGraphData> graphData;
  graphData.reserve(static_cast<int>(drawn_.size()));
  for (const waveform::DrawnPoint& p : drawn_) graphData.append(QCPGraphData(p.x, p.y));
  Plot->graph(0)->data()->set(graphData, trace_.ScaleAscending());
  // A line needs two points.
  Plot->graph(0)->setScatterStyle(trace_.Points() - trace_.NonFinitePoints() == 1
                                      ? QCPScatterStyle(QCPScatterStyle::ssDisc, 7)
                                      : QCPScatterStyle());

  auto ticker = qSharedPointerCast<waveform::EngineeringTicker>(Plot->xAxis->ticker());
  const std::string unit = scaleByIndex_ ? "" : waveform::ScaleUnit(scaleName_);
  const waveform::EngineeringPrefix prefix =
      unit.empty() ? waveform::EngineeringPrefix{1.0, ""}
                   : waveform::PrefixFor(std::max(std::abs(x.lower), std::abs(x.upper)));
  ticker->factor = prefix.factor;
  const QString name = scaleByIndex_ ? QStringLiteral("point") : Text(scaleName_);
  Plot->xAxis->setLabel(
      unit.empty()
          ? name
          : QStringLiteral("%1 [%2%3]").arg(name, QString::fromLatin1(prefix.letter), Text(unit)));
}

// ---- The mouse ---------------------------------------------------------------------------------

void WaveformWindow::OnMousePress(QMouseEvent* event) {
  if (event->button() != Qt::RightButton && event->button() != Qt::MiddleButton) return;
  // The plot would start its zoom rectangle on any button.
  Plot->setSelectionRectMode(QCP::srmNone);
  panning_ = true;
  panFrom_ = event->pos();
  const QCPRange x = Plot->xAxis->range(), y = Plot->yAxis->range();
  panX0_ = x.lower, panX1_ = x.upper, panY0_ = y.lower, panY1_ = y.upper;
}

void WaveformWindow::OnMouseMove(QMouseEvent* event) {
  if (panning_) {
    const QRect area = Plot->axisRect()->rect();
    const double dx = (panFrom_.x() - event->pos().x()) * (panX1_ - panX0_) / area.width();
    const double dy = (event->pos().y() - panFrom_.y()) * (panY1_ - panY0_) / area.height();
    Plot->xAxis->setRange(panX0_ + dx, panX1_ + dx);
    Plot->yAxis->setRange(panY0_ + dy, panY1_ + dy);
    Plot->replot(QCustomPlot::rpQueuedReplot);
    return;
  }
  ShowReadout(event->pos().x());
}

void WaveformWindow::OnMouseRelease(QMouseEvent* event) {
  if (event->button() != Qt::RightButton && event->button() != Qt::MiddleButton) return;
  panning_ = false;
  Plot->setSelectionRectMode(QCP::srmZoom);
}

// The point nearest to the pointer's time, with its time and value.
void WaveformWindow::ShowReadout(double pixelX) {
  const long i = waveform::NearestPoint(trace_, Plot->xAxis->pixelToCoord(pixelX));
  if (i < 0) {
    readout_->clear();
    cursor_->setVisible(false);
    Plot->replot(QCustomPlot::rpQueuedReplot);
    return;
  }
  const double x = trace_.Scale()[i], y = trace_.Values()[i];
  const QString time =
      scaleByIndex_ ? QStringLiteral("point %1").arg(i)
                    : QStringLiteral("%1 = %2").arg(
                          Text(scaleName_),
                          Text(waveform::EngineeringText(x, waveform::ScaleUnit(scaleName_))));
  readout_->setText(QStringLiteral("%1    %2 = %3")
                        .arg(time, Text(vector_), Text(waveform::ShortNumberText(y, 6))));
  cursor_->position->setCoords(x, y);
  cursor_->setVisible(std::isfinite(x) && std::isfinite(y));
  Plot->replot(QCustomPlot::rpQueuedReplot);
}

// ---- Export ------------------------------------------------------------------------------------

bool WaveformWindow::ExportCsv(const QString& path, QString& error) const {
  std::string text = (scaleByIndex_ ? std::string("point") : scaleName_) + "," + vector_ + "\n";
  const std::size_t n = trace_.Points();
  for (std::size_t i = 0; i < n; ++i) {
    text += waveform::NumberText(trace_.Scale()[i]);
    text += ',';
    text += waveform::NumberText(trace_.Values()[i]);
    text += '\n';
  }
  return WriteFileWhole(path, QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                        error);
}

bool WaveformWindow::ExportPng(const QString& path, QString& error) const {
  // Made in memory first, so that the file is written whole or not at all.
  QImage image = Plot->toPixmap().toImage();
  const int dotsPerMeter = static_cast<int>(std::lround(96 / 0.0254));  // 96 dpi
  image.setDotsPerMeterX(dotsPerMeter);
  image.setDotsPerMeterY(dotsPerMeter);
  QByteArray png;
  QBuffer buffer(&png);
  if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
    error = QStringLiteral("the image could not be made");
    return false;
  }
  return WriteFileWhole(path, png, error);
}

void WaveformWindow::SaveCsv() {
  const FileDialogSpec dialog{QStringLiteral("Export the vector as CSV"),
                              Text(plot_ + "_" + vector_ + ".csv"), QStringLiteral(".csv"),
                              QStringLiteral("CSV files|*.csv|all|*.*"), QString()};
  const std::optional<QString> path = Dialogs().SaveFile(this, dialog);
  if (!path) return;
  QString error;
  if (!ExportCsv(*path, error)) {
    Dialogs().ShowErrorBox(this, QStringLiteral("Cannot write %1: %2").arg(*path, error));
  }
}

void WaveformWindow::SavePng() {
  const FileDialogSpec dialog{QStringLiteral("Export the view as PNG"),
                              Text(plot_ + "_" + vector_ + ".png"), QStringLiteral(".png"),
                              QStringLiteral("PNG images|*.png|all|*.*"), QString()};
  const std::optional<QString> path = Dialogs().SaveFile(this, dialog);
  if (!path) return;
  QString error;
  if (!ExportPng(*path, error)) {
    Dialogs().ShowErrorBox(this, QStringLiteral("Cannot write the image %1: %2").arg(*path, error));
  }
}

// ---- Opening -----------------------------------------------------------------------------------

WaveformWindow* OpenWaveformWindow(QWidget* owner, const std::string& plot,
                                   const std::string& vector, const std::string& scaleName) {
  auto* window = new WaveformWindow(waveform::LibraryVectors(), plot, vector, scaleName, owner);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  return window;
}
