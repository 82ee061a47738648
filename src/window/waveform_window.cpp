#include "window/waveform_window.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "binding/attachment.h"
#include "qcustomplot.h"
#include "window/dialogs.h"
#include "window/waveform_measure.h"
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

  // Hands over only the values past from: with 100 held and a length of 130, take gets one call
  // with 30 values, and with nothing new it gets none. The pointer leads into the library's own
  // memory, so take must copy. A length that shrank or is negative still comes back as Values, so
  // the caller has to compare it with what it holds.
  VectorReading Read(const std::string& qualifiedName, std::size_t from,
                     const std::function<void(const double*, std::size_t)>& take) override {
    if (!binding::Simulator().Bound(EntryPoint::cxGet_Vec_Info)) return {ReadStatus::NotFound, 0};
    std::string name = qualifiedName;
    // Read on the window's thread right after the call: the library is released only there.
    const VectorData* record =
        binding::Call<EntryPoint::cxGet_Vec_Info>(name.data()).value_or(nullptr);
    if (record == nullptr) return {ReadStatus::NotFound, 0};
    const long length = record->length;
    // Compared as signed numbers, so a negative length never passes; as a size_t it would become
    // huge. A null realData matters only when there is something to read, so an empty vector
    // counts as Values of length 0.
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
  // Made on the first call and kept until the program ends, so windows can share it and hold a
  // reference to it.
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

// Trace colours in the order traces are added; they tell apart on white and in print.
const QColor kPalette[] = {QColor(0, 90, 200),    QColor(200, 40, 40), QColor(0, 140, 60),
                           QColor(150, 60, 180),  QColor(230, 130, 0), QColor(0, 160, 170),
                           QColor(110, 110, 110), QColor(170, 140, 0)};
const char* const kPaletteNames[] = {"Blue",   "Red",  "Green", "Purple",
                                     "Orange", "Teal", "Grey",  "Olive"};
const QColor kCursorColours[] = {QColor(200, 60, 0), QColor(120, 0, 160)};

// From how many points in the view the traces are decimated side by side.
constexpr std::size_t kParallelPoints = 200000;

// Threads kept for work on long traces: started once, waiting on a condition until the window's
// thread hands them a batch. The window's thread takes part and returns once all is done, so
// a batch's work may refer to its caller's locals.
class Workers {
 public:
  static Workers& Shared() {
    static Workers workers;
    return workers;
  }

  // Calls work(k) for every k in [0, count), on these threads and the caller's.
  void Run(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::vector<std::exception_ptr> failures(count);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      work_ = &work;
      failures_ = &failures;
      count_ = count;
      next_ = 0;
      finished_ = 0;
    }
    wake_.notify_all();
    TakePart();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      allDone_.wait(lock, [this] { return finished_ == count_; });
      work_ = nullptr;
    }
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

 private:
  Workers() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 9u) - 1;
    for (unsigned t = 0; t < n; ++t) threads_.emplace_back([this] { Loop(); });
  }
  ~Workers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void Loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || (work_ != nullptr && next_ < count_); });
        if (stopping_) return;
      }
      TakePart();
    }
  }

  // Takes items of the batch until none is left.
  void TakePart() {
    for (;;) {
      std::size_t k;
      const std::function<void(std::size_t)>* work;
      std::vector<std::exception_ptr>* failures;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (work_ == nullptr || next_ >= count_) return;
        k = next_++;
        work = work_;
        failures = failures_;
      }
      try {
        (*work)(k);
      } catch (...) {
        (*failures)[k] = std::current_exception();
      }
      bool last;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        last = ++finished_ == count_;
      }
      if (last) allDone_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, allDone_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::vector<std::exception_ptr>* failures_ = nullptr;
  std::size_t count_ = 0, next_ = 0, finished_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Calls work(k) for k in [0, count): side by side on the workers when `together`. The work
// reads only the window's own copies of the traces, which nothing changes while this thread
// waits for it; the plot is only touched on this thread.
void SideBySide(std::size_t count, bool together, const std::function<void(std::size_t)>& work) {
  if (!together || count < 2) {
    for (std::size_t k = 0; k < count; ++k) work(k);
    return;
  }
  Workers::Shared().Run(count, work);
}

// A range that shows [low, high] with a margin, also when the two are equal.
std::pair<double, double> Padded(double low, double high, double margin) {
  // An axis needs a range wider than zero. With a margin of 0.05, 0 to 10 becomes -0.5 to 10.5;
  // equal ends ignore the margin, so 5 and 5 give 4.5 to 5.5, and 0 and 0 give -1 to 1.
  if (high > low) {
    const double pad = (high - low) * margin;
    return {low - pad, high + pad};
  }
  const double pad = low != 0 ? std::abs(low) * 0.1 : 1.0;
  return {low - pad, high + pad};
}

// The same on a logarithmic axis: margins as ratios.
std::pair<double, double> PaddedLog(double low, double high, double margin) {
  if (high > low) {
    const double factor = std::pow(high / low, margin);
    return {low / factor, high * factor};
  }
  return {low / 2, high * 2};
}

void Join(waveform::Bounds& into, const waveform::Bounds& b) {
  if (!b.valid) return;
  if (!into.valid) {
    into = b;
    return;
  }
  auto low = [](double a, double c) {
    return std::isnan(a) ? c : std::isnan(c) ? a : std::min(a, c);
  };
  auto high = [](double a, double c) {
    return std::isnan(a) ? c : std::isnan(c) ? a : std::max(a, c);
  };
  into.xMin = low(into.xMin, b.xMin);
  into.xMax = high(into.xMax, b.xMax);
  into.yMin = low(into.yMin, b.yMin);
  into.yMax = high(into.yMax, b.yMax);
}

std::string Number(double value) { return waveform::ShortNumberText(value, 6); }

// A cosmetic pen one pixel wide: drawn by the painter's line rasteriser, not its stroker.
QPen TracePen(const QColor& colour) {
  QPen pen(colour, 1);
  pen.setCosmetic(true);
  return pen;
}

}  // namespace

QMimeData* waveform::VectorMimeData(const std::string& plot, const std::string& vector) {
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(kVectorMimeType),
                QByteArray::fromStdString(plot + '\n' + vector));
  data->setText(Text(plot + "." + vector));
  return data;
}

// One trace: a vector the window reads, or the difference of two other traces.
struct WaveformWindow::TraceItem {
  int id = 0;
  // A vector's trace.
  std::string plot, vector, qualified, scaleName;
  bool scaleByIndex = false;
  bool following = true;
  std::string vectorProblem, scaleProblem;
  // A difference's trace: the ids of its two traces, and their points when it was taken.
  int firstId = -1, secondId = -1;
  std::size_t firstPoints = 0, secondPoints = 0;
  long largestAt = -1;
  double largest = 0;
  std::size_t outside = 0;
  waveform::RunningDifference difference;

  waveform::Trace trace;
  std::vector<waveform::DrawnPoint> drawn;
  QCPGraph* graph = nullptr;
  QColor colour;
  bool visible = true;
  bool secondAxis = false;

  bool IsDifference() const { return firstId >= 0; }
};

WaveformWindow::WaveformWindow(waveform::VectorSource& source, std::string plot, std::string vector,
                               std::string scaleName, QWidget* parent)
    : QWidget(parent, Qt::Window), source_(source), attachment_(source_.Attachment()) {
  resize(760, 560);
  setAcceptDrops(true);

  FitButton = new QPushButton(QStringLiteral("Fit all"), this);
  FitButton->setToolTip(QStringLiteral("Show every point (or double-click the plot)"));
  CsvButton = new QPushButton(QStringLiteral("Export CSV..."), this);
  CsvButton->setToolTip(QStringLiteral("Save the visible traces' points as CSV"));
  PngButton = new QPushButton(QStringLiteral("Export PNG..."), this);
  PngButton->setToolTip(QStringLiteral("Save the view as an image, with the cursor readout"));
  LogTimeBox = new QCheckBox(QStringLiteral("Log time"), this);
  LogTimeBox->setToolTip(
      QStringLiteral("A logarithmic scale axis (times not above 0 are left out)"));
  LogValueBox = new QCheckBox(QStringLiteral("Log values"), this);
  LogValueBox->setToolTip(
      QStringLiteral("Logarithmic value axes (values not above 0 are left out)"));
  CursorTraceBox = new QComboBox(this);
  CursorTraceBox->setToolTip(QStringLiteral("The trace whose points the cursors snap to"));
  ClearCursorsButton = new QPushButton(QStringLiteral("Clear cursors"), this);
  ClearCursorsButton->setToolTip(QStringLiteral("Remove both cursors (or press Esc)"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(FitButton);
  buttons->addWidget(CsvButton);
  buttons->addWidget(PngButton);
  buttons->addWidget(LogTimeBox);
  buttons->addWidget(LogValueBox);
  buttons->addStretch();
  buttons->addWidget(CursorTraceBox);
  buttons->addWidget(ClearCursorsButton);

  Plot = new QCustomPlot(this);
  Plot->setToolTip(
      QStringLiteral("Wheel: zoom the time axis. Drag: zoom into a rectangle. Right or middle "
                     "drag: move the view. Double-click: fit all. Click: cursor A, Shift+click: "
                     "cursor B; keys A and B set them at the pointer, the arrow keys move the "
                     "last one from point to point, Esc clears them."));
  Plot->setMouseTracking(true);
  Plot->setFocusPolicy(Qt::StrongFocus);
  Plot->installEventFilter(this);
  Plot->setInteractions(QCP::iRangeZoom);
  Plot->axisRect()->setRangeZoom(Qt::Horizontal);
  Plot->setSelectionRectMode(QCP::srmZoom);
  Plot->xAxis->setTicker(QSharedPointer<waveform::EngineeringTicker>::create());
  Plot->yAxis->setTicker(QSharedPointer<waveform::DistinctTicker>::create());
  Plot->yAxis2->setTicker(QSharedPointer<waveform::DistinctTicker>::create());
  Plot->xAxis->grid()->setSubGridVisible(true);
  Plot->yAxis->grid()->setSubGridVisible(true);
  Plot->legend->setBrush(QColor(255, 255, 255, 220));
  hover_ = new QCPItemTracer(Plot);
  hover_->setStyle(QCPItemTracer::tsCrosshair);
  hover_->setPen(QPen(QColor(200, 60, 0), 0, Qt::DashLine));
  hover_->setVisible(false);
  for (int c = 0; c < 2; ++c) {
    cursorLines_[c] = new QCPItemLine(Plot);
    cursorNames_[c] = new QCPItemText(Plot);
    for (QCPItemPosition* end : {cursorLines_[c]->start, cursorLines_[c]->end}) {
      end->setTypeY(QCPItemPosition::ptAxisRectRatio);  // top to bottom, whatever the range
    }
    cursorLines_[c]->setPen(QPen(kCursorColours[c], 1.5));
    cursorNames_[c]->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
    cursorNames_[c]->setPositionAlignment(Qt::AlignHCenter | Qt::AlignTop);
    cursorNames_[c]->setText(c == 0 ? QStringLiteral("A") : QStringLiteral("B"));
    cursorNames_[c]->setColor(kCursorColours[c]);
    cursorNames_[c]->setBrush(QColor(255, 255, 255, 220));
    cursorLines_[c]->setVisible(false);
    cursorNames_[c]->setVisible(false);
  }

  TraceList = new QListWidget(this);
  TraceList->setToolTip(
      QStringLiteral("Tick to show a trace; right-click for its colour, axis, a difference, or "
                     "to remove it"));
  TraceList->setContextMenuPolicy(Qt::CustomContextMenu);
  TraceList->setMaximumHeight(5 * fontMetrics().height() + 8);

  message_ = new QLabel(this);
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  readout_ = new QLabel(this);
  readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  cursorReadout_ = new QLabel(this);
  cursorReadout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  measurements_ = new QLabel(this);
  measurements_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  measurements_->setWordWrap(true);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(buttons);
  layout->addWidget(Plot, 1);
  layout->addWidget(message_);
  layout->addWidget(readout_);
  layout->addWidget(TraceList);
  layout->addWidget(cursorReadout_);
  layout->addWidget(measurements_);

  connect(FitButton, &QPushButton::clicked, this, [this] {
    FitAll();
    Plot->replot();
  });
  connect(CsvButton, &QPushButton::clicked, this, &WaveformWindow::SaveCsv);
  connect(PngButton, &QPushButton::clicked, this, &WaveformWindow::SavePng);
  connect(ClearCursorsButton, &QPushButton::clicked, this, &WaveformWindow::ClearCursors);
  connect(LogTimeBox, &QCheckBox::toggled, this,
          [this](bool on) { SetLogScales(on, LogValueBox->isChecked()); });
  connect(LogValueBox, &QCheckBox::toggled, this,
          [this](bool on) { SetLogScales(LogTimeBox->isChecked(), on); });
  connect(CursorTraceBox, qOverload<int>(&QComboBox::activated), this,
          &WaveformWindow::SetCursorTrace);
  connect(TraceList, &QListWidget::itemChanged, this, [this](QListWidgetItem* entry) {
    const int index = TraceList->row(entry);
    if (index >= 0 && index < TraceCount()) {
      SetTraceVisible(index, entry->checkState() == Qt::Checked);
    }
  });
  connect(TraceList, &QWidget::customContextMenuRequested, this, &WaveformWindow::ShowTraceMenu);
  connect(Plot, &QCustomPlot::beforeReplot, this, &WaveformWindow::UpdateGraph);
  connect(Plot, &QCustomPlot::mousePress, this, &WaveformWindow::OnMousePress);
  connect(Plot, &QCustomPlot::mouseMove, this, &WaveformWindow::OnMouseMove);
  connect(Plot, &QCustomPlot::mouseRelease, this, &WaveformWindow::OnMouseRelease);
  connect(Plot, &QCustomPlot::mouseDoubleClick, this, [this](QMouseEvent* event) {
    // The double click's first click set a cursor: it is taken back, and its second release
    // sets none.
    if (clickSetCursor_ && sinceClick_.elapsed() <= QApplication::doubleClickInterval() &&
        (event->pos() - clickedAt_).manhattanLength() <= 6) {
      for (int c = 0; c < 2; ++c) cursorTime_[c] = beforeClick_[c];
    }
    clickSetCursor_ = false;
    releaseEndsDoubleClick_ = true;
    UpdateCursorItems();
    FitAll();
    Plot->replot();
  });
  for (QCPAxis* axis : {Plot->xAxis, Plot->yAxis, Plot->yAxis2}) {
    connect(axis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this, axis](const QCPRange& range) {
              if (!settingRanges_) fitted_ = false;  // the user zoomed or moved the view
              BoundSpan(axis, range);
              if (axis == Plot->xAxis) ScheduleMeasurements();
            });
  }

  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(kRefreshMs);
  connect(refreshTimer_, &QTimer::timeout, this, &WaveformWindow::Refresh);
  // Measuring reads every point in the stretch: once the view has settled, not at every step
  // of a zoom.
  measureTimer_ = new QTimer(this);
  measureTimer_->setSingleShot(true);
  measureTimer_->setInterval(100);
  connect(measureTimer_, &QTimer::timeout, this, [this] { MeasurementText(); });

  TraceItem& first = NewItem();
  first.plot = std::move(plot);
  first.vector = std::move(vector);
  first.qualified = first.plot + "." + first.vector;
  first.scaleName = std::move(scaleName);
  ChooseScale(first);
  UpdateTitle();
  TracesChanged();
  Refresh();
  refreshTimer_->start();
}

WaveformWindow::~WaveformWindow() = default;

void WaveformWindow::closeEvent(QCloseEvent* event) {
  refreshTimer_->stop();
  measureTimer_->stop();
  QWidget::closeEvent(event);
}

WaveformWindow::TraceItem& WaveformWindow::NewItem() {
  auto item = std::make_unique<TraceItem>();
  item->id = nextId_++;
  // The first colour not yet taken, else the palette over again.
  item->colour = kPalette[traces_.size() % std::size(kPalette)];
  for (const QColor& colour : kPalette) {
    if (std::none_of(traces_.begin(), traces_.end(),
                     [&](const auto& other) { return other->colour == colour; })) {
      item->colour = colour;
      break;
    }
  }
  item->graph = Plot->addGraph(Plot->xAxis, Plot->yAxis);
  item->graph->setAdaptiveSampling(false);  // it gets no more points than pixel columns
  item->graph->setAntialiased(false);
  item->graph->setPen(TracePen(item->colour));
  traces_.push_back(std::move(item));
  return *traces_.back();
}

int WaveformWindow::IndexOfId(int id) const {
  for (int i = 0; i < TraceCount(); ++i) {
    if (Item(i).id == id) return i;
  }
  return -1;
}

// The opener's scale, else the plot's first vector: the library lists a plot's scale first.
void WaveformWindow::ChooseScale(TraceItem& item) {
  if (item.scaleName.empty() && source_.Attached()) {
    if (const auto first = source_.FirstVectorName(item.plot)) item.scaleName = *first;
  }
  if (item.scaleName.empty()) {
    item.scaleByIndex = true;
    item.scaleProblem = "Plot " + item.plot +
                        " lists no vectors, so it has no scale: the values are "
                        "shown against their point number.";
  }
}

// Vectors of one plot on the same scale vector draw against one copy of it, read once.
void WaveformWindow::ShareScale(TraceItem& item) {
  for (const auto& other : traces_) {
    if (other.get() == &item || other->IsDifference() || !other->following ||
        other->plot != item.plot || other->scaleByIndex != item.scaleByIndex ||
        (!item.scaleByIndex && other->scaleName != item.scaleName)) {
      continue;
    }
    item.trace.UseScale(other->trace.SharedScale());
    return;
  }
  item.trace.UseScale(std::make_shared<waveform::Scale>());
}

int WaveformWindow::AddTrace(const std::string& plot, const std::string& vector,
                             const std::string& scaleName) {
  if (detached_ || source_.Attachment() != attachment_ || !source_.Attached()) return -1;
  TraceItem& item = NewItem();
  item.plot = plot;
  item.vector = vector;
  item.qualified = plot + "." + vector;
  item.scaleName = scaleName;
  ChooseScale(item);
  ShareScale(item);
  ReadItem(item);
  if (item.following && !refreshTimer_->isActive()) refreshTimer_->start();
  UpdateTitle();
  TracesChanged();
  ShowMessage();
  if (fitted_) {
    FitAll();
  } else {
    FitAxis(Plot->yAxis2);  // a new axis has no range of its own yet
  }
  Plot->replot();
  return TraceCount() - 1;
}

int WaveformWindow::AddDifference(int first, int second) {
  if (first < 0 || second < 0 || first >= TraceCount() || second >= TraceCount() ||
      first == second) {
    return -1;
  }
  const int firstId = Item(first).id, secondId = Item(second).id;
  TraceItem& item = NewItem();
  item.firstId = firstId;
  item.secondId = secondId;
  item.firstPoints = item.secondPoints = std::numeric_limits<std::size_t>::max();  // not yet
  UpdateDifferences();
  TracesChanged();
  if (fitted_) FitAll();
  Plot->replot();
  return TraceCount() - 1;
}

void WaveformWindow::RemoveTrace(int index) {
  if (index < 0 || index >= TraceCount() || TraceCount() == 1) return;
  // The differences taken from it go with it, and those taken from them.
  std::vector<int> gone{Item(index).id};
  for (const auto& item : traces_) {
    if (item->IsDifference() &&
        (std::find(gone.begin(), gone.end(), item->firstId) != gone.end() ||
         std::find(gone.begin(), gone.end(), item->secondId) != gone.end())) {
      gone.push_back(item->id);
    }
  }
  const int cursorId = Item(cursorTrace_).id;
  for (auto it = traces_.begin(); it != traces_.end();) {
    if (std::find(gone.begin(), gone.end(), (*it)->id) != gone.end()) {
      Plot->removeGraph((*it)->graph);
      it = traces_.erase(it);
    } else {
      ++it;
    }
  }
  if (traces_.empty()) {
    // Only differences were left, and the last vector took them along: impossible, for a
    // difference is never the only trace. Kept safe all the same.
    NewItem();
  }
  cursorTrace_ = std::max(0, IndexOfId(cursorId));
  if (!Following()) refreshTimer_->stop();
  UpdateTitle();
  TracesChanged();
  ShowMessage();
  if (fitted_) FitAll();
  Plot->replot();
}

const waveform::Trace& WaveformWindow::TracePoints(int index) const { return Item(index).trace; }
const std::vector<waveform::DrawnPoint>& WaveformWindow::TraceDrawn(int index) const {
  return Item(index).drawn;
}
QCPGraph* WaveformWindow::TraceGraph(int index) const { return Item(index).graph; }
bool WaveformWindow::TraceVisible(int index) const { return Item(index).visible; }
QColor WaveformWindow::TraceColour(int index) const { return Item(index).colour; }
bool WaveformWindow::TraceOnSecondAxis(int index) const { return Item(index).secondAxis; }

std::string WaveformWindow::TraceLabel(int index) const {
  const TraceItem& item = Item(index);
  if (item.IsDifference()) {
    const int first = IndexOfId(item.firstId), second = IndexOfId(item.secondId);
    return TraceLabel(first) + " - " + TraceLabel(second);
  }
  const bool onePlot = std::all_of(traces_.begin(), traces_.end(), [&](const auto& other) {
    return other->IsDifference() || other->plot == item.plot;
  });
  return onePlot ? item.vector : item.qualified;
}

QString WaveformWindow::LegendText(int index) const {
  const TraceItem& item = Item(index);
  QString text = Text(TraceLabel(index));
  if (item.IsDifference()) {
    if (item.largestAt < 0) {
      text += QStringLiteral(": no common points");
    } else {
      text += QStringLiteral(": largest %1 at %2")
                  .arg(Text(Number(item.largest)),
                       Text(ScaleText(item, item.trace.Scale()[item.largestAt])));
    }
  }
  return text;
}

void WaveformWindow::SetTraceVisible(int index, bool visible) {
  TraceItem& item = Item(index);
  if (item.visible == visible) return;
  item.visible = visible;
  TracesChanged();
  ScheduleMeasurements();
  ShowCursorReadout();
  Plot->replot();
}

void WaveformWindow::SetTraceColour(int index, const QColor& colour) {
  Item(index).colour = colour;
  Item(index).graph->setPen(TracePen(colour));
  TracesChanged();
  Plot->replot();
}

void WaveformWindow::SetTraceOnSecondAxis(int index, bool second) {
  TraceItem& item = Item(index);
  if (item.secondAxis == second) return;
  item.secondAxis = second;
  item.graph->setValueAxis(second ? Plot->yAxis2 : Plot->yAxis);
  TracesChanged();
  FitAxis(Plot->yAxis);
  FitAxis(Plot->yAxis2);
  Plot->replot();
}

void WaveformWindow::UpdateTitle() {
  QStringList names;
  for (const auto& item : traces_) {
    if (!item->IsDifference()) names.append(Text(item->qualified));
  }
  setWindowTitle(QStringLiteral("Plot ") + names.join(QStringLiteral(", ")) +
                 (detached_ ? QStringLiteral(" (detached)") : QString()));
}

// The list of traces, the legend and the cursor trace box, after any change of the traces.
// Entries are changed in place while their number stays: a live refresh leaves the list's
// selection and an open box alone.
void WaveformWindow::TracesChanged() {
  const QSignalBlocker blockList(TraceList);
  const QSignalBlocker blockBox(CursorTraceBox);
  if (TraceList->count() != TraceCount()) {
    TraceList->clear();
    CursorTraceBox->clear();
    for (int i = 0; i < TraceCount(); ++i) {
      auto* entry = new QListWidgetItem(TraceList);
      entry->setFlags(entry->flags() | Qt::ItemIsUserCheckable);
      CursorTraceBox->addItem(QString());
    }
  }
  for (int i = 0; i < TraceCount(); ++i) {
    TraceItem& item = Item(i);
    const QString legend = LegendText(i);
    QPixmap swatch(12, 12);
    swatch.fill(item.colour);
    QListWidgetItem* entry = TraceList->item(i);
    entry->setIcon(QIcon(swatch));
    entry->setText(item.secondAxis ? legend + QStringLiteral("  (right axis)") : legend);
    entry->setCheckState(item.visible ? Qt::Checked : Qt::Unchecked);
    CursorTraceBox->setItemIcon(i, QIcon(swatch));
    CursorTraceBox->setItemText(i, QStringLiteral("Cursors on ") + Text(TraceLabel(i)));
    item.graph->setName(legend);
    item.graph->setVisible(item.visible);
    if (item.visible) {
      item.graph->addToLegend();
    } else {
      item.graph->removeFromLegend();
    }
  }
  cursorTrace_ = std::clamp(cursorTrace_, 0, TraceCount() - 1);
  CursorTraceBox->setCurrentIndex(cursorTrace_);
  // One trace needs neither: the axis names it.
  const bool several = TraceCount() > 1;
  TraceList->setVisible(several);
  CursorTraceBox->setVisible(several);
  Plot->legend->setVisible(several);
  UpdateAxes();
}

void WaveformWindow::UpdateAxes() {
  QStringList left, right;
  bool anyRight = false;
  for (int i = 0; i < TraceCount(); ++i) {
    const TraceItem& item = Item(i);
    anyRight = anyRight || item.secondAxis;
    if (item.visible) (item.secondAxis ? right : left).append(Text(TraceLabel(i)));
  }
  Plot->yAxis->setLabel(left.join(QStringLiteral(", ")));
  Plot->yAxis2->setLabel(right.join(QStringLiteral(", ")));
  Plot->yAxis2->setVisible(anyRight);
}

// ---- Reading -----------------------------------------------------------------------------------

bool WaveformWindow::Following() const {
  return std::any_of(traces_.begin(), traces_.end(),
                     [](const auto& item) { return !item->IsDifference() && item->following; });
}

bool WaveformWindow::ScaleIsPointNumber() const { return Item(0).scaleByIndex; }
const std::string& WaveformWindow::ScaleName() const { return Item(0).scaleName; }

void WaveformWindow::Refresh() {
  if (!Following()) return;
  // Another attachment's vector of the same name is not this one.
  const bool reattached = source_.Attachment() != attachment_;
  if (!source_.Attached() || reattached) {
    const std::string why =
        reattached ? "The library was detached and attached again: no values are read any more."
                   : "The library is not attached: no values are read" +
                         std::string(readOnce_ ? " any more." : ".");
    for (auto& item : traces_) {
      if (!item->IsDifference() && item->following) StopFollowing(*item, why);
    }
    detached_ = true;
    UpdateTitle();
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

  bool grew = false, stopped = false;
  for (auto& item : traces_) {
    if (item->IsDifference() || !item->following) continue;
    grew = ReadItem(*item) || grew;
    stopped = stopped || !item->following;
  }
  grew = UpdateDifferences() || grew;
  if (stopped && !Following()) refreshTimer_->stop();
  ShowMessage();
  if (grew) {
    if (fitted_) FitAll();
    if (TraceCount() > 1) TracesChanged();  // a difference's legend moves on
    ScheduleMeasurements();
    ShowCursorReadout();
  }
  if (grew || stopped || !Following()) Plot->replot();
}

bool WaveformWindow::ReadItem(TraceItem& item) {
  const std::size_t before = item.trace.Points();
  ReadVector(item);
  if (item.following) ReadScale(item);
  item.trace.TakeNewPoints();  // the shared scale may have grown through another trace
  return item.trace.Points() != before;
}

// Differences whose traces grew take in their new points; whether any changed.
bool WaveformWindow::UpdateDifferences() {
  bool changed = false;
  for (auto& item : traces_) {
    if (!item->IsDifference()) continue;
    const int first = IndexOfId(item->firstId), second = IndexOfId(item->secondId);
    if (first < 0 || second < 0) continue;
    const waveform::Trace& a = Item(first).trace;
    const waveform::Trace& b = Item(second).trace;
    if (a.Points() == item->firstPoints && b.Points() == item->secondPoints) continue;
    item->difference.Update(a, b, item->trace);
    item->largestAt = item->difference.LargestAt();
    item->largest = item->difference.Largest();
    item->outside = item->difference.Outside();
    item->firstPoints = a.Points();
    item->secondPoints = b.Points();
    changed = true;
  }
  return changed;
}

void WaveformWindow::ReadVector(TraceItem& item) {
  const std::size_t held = item.trace.Values().size();
  waveform::Trace& trace = item.trace;
  const waveform::VectorReading read = source_.Read(
      item.qualified, held,
      [&trace](const double* values, std::size_t count) { trace.AppendValues(values, count); });
  const std::string heldText = std::to_string(held);
  switch (read.status) {
    case waveform::ReadStatus::NotFound:
      if (held == 0) {
        item.vectorProblem = "The library has no vector " + item.qualified + ".";
      } else {
        StopFollowing(item, "The vector " + item.qualified +
                                " is gone (its plot was destroyed): the " + heldText +
                                " values read before are shown.");
      }
      return;
    case waveform::ReadStatus::NoRealValues:
      item.vectorProblem = "The vector " + item.qualified + " has " + std::to_string(read.length) +
                           " values, but no real values to show.";
      return;
    case waveform::ReadStatus::Values:
      if (held > 0 && read.length < static_cast<long>(held)) {
        StopFollowing(item, "The vector " + item.qualified + " shrank from " + heldText + " to " +
                                std::to_string(read.length) +
                                " values (its plot was destroyed): the " + heldText +
                                " values read before are shown.");
      } else if (read.length <= 0) {
        item.vectorProblem = "The vector " + item.qualified + " has no values" +
                             (read.length < 0 ? " (the library gives a length of " +
                                                    std::to_string(read.length) + ")."
                                              : " yet.");
      } else {
        item.vectorProblem.clear();
      }
      return;
  }
}

void WaveformWindow::ReadScale(TraceItem& item) {
  waveform::Trace& trace = item.trace;
  if (item.scaleByIndex) {
    std::vector<double> numbers;
    for (std::size_t i = trace.Scale().size(); i < trace.Values().size(); ++i) {
      numbers.push_back(static_cast<double>(i));
    }
    trace.AppendScale(numbers.data(), numbers.size());
    return;
  }
  const std::string scale = item.plot + "." + item.scaleName;
  const std::size_t held = trace.Scale().size();
  const waveform::VectorReading read = source_.Read(
      scale, held,
      [&trace](const double* values, std::size_t count) { trace.AppendScale(values, count); });
  if (read.status == waveform::ReadStatus::Values && read.length >= static_cast<long>(held)) {
    return;
  }
  if (held > 0) {
    StopFollowing(item, "The scale vector " + scale +
                            " lost its values (its plot was destroyed): the " +
                            std::to_string(trace.Points()) + " points read before are shown.");
    return;
  }
  // Nothing read from it yet: a scale that cannot be read is no scale.
  item.scaleByIndex = true;
  item.scaleProblem = (read.status == waveform::ReadStatus::NotFound
                           ? "The plot's scale vector " + scale + " is not in the library"
                           : "The plot's scale vector " + scale + " has no real values") +
                      std::string(": the values are shown against their point number.");
  ShareScale(item);
  ReadScale(item);
}

void WaveformWindow::StopFollowing(TraceItem& item, const std::string& why) {
  item.following = false;
  item.vectorProblem = why;
  if (!Following()) refreshTimer_->stop();
  ShowMessage();
}

void WaveformWindow::ShowMessage() {
  QStringList lines;
  const bool several = TraceCount() > 1;
  for (int i = 0; i < TraceCount(); ++i) {
    const TraceItem& item = Item(i);
    const waveform::Trace& trace = item.trace;
    // Each trace's lines name it once there are several.
    const QString who = several ? Text(TraceLabel(i)) + QStringLiteral(": ") : QString();
    if (!item.vectorProblem.empty()) lines.append(Text(item.vectorProblem));
    if (!item.scaleProblem.empty()) lines.append(Text(item.scaleProblem));
    if (!item.IsDifference() && trace.Points() - trace.NonFinitePoints() == 1) {
      lines.append(QStringLiteral("The vector %1 has one point: it is drawn as a dot.")
                       .arg(Text(item.qualified)));
    }
    if (item.IsDifference() && item.outside > 0) {
      lines.append(who + QStringLiteral("%1 of the %2 points lie outside the times of %3: the "
                                        "difference is not taken there.")
                             .arg(item.outside)
                             .arg(trace.Points())
                             .arg(Text(TraceLabel(IndexOfId(item.secondId)))));
    } else if (trace.NonFinitePoints() > 0) {
      lines.append(who + QStringLiteral("%1 of the %2 points have a NaN or infinite value or time "
                                        "and are not drawn: the line breaks there.")
                             .arg(trace.NonFinitePoints())
                             .arg(trace.Points()));
    }
    if (logTime_ && trace.NonPositiveTimes() > 0) {
      lines.append(who + QStringLiteral("%1 of the %2 points have a time that is not above 0: "
                                        "the logarithmic time axis leaves them out.")
                             .arg(trace.NonPositiveTimes())
                             .arg(trace.Points()));
    }
    if (logValue_ && trace.NonPositiveValues() > 0) {
      lines.append(who + QStringLiteral("%1 of the %2 points have a value that is not above 0: "
                                        "the logarithmic value axis leaves them out.")
                             .arg(trace.NonPositiveValues())
                             .arg(trace.Points()));
    }
  }
  message_->setText(lines.join(QLatin1Char('\n')));
  message_->setVisible(!lines.isEmpty());
}

QString WaveformWindow::Message() const { return message_->text(); }
QString WaveformWindow::Readout() const { return readout_->text(); }

// ---- The view ----------------------------------------------------------------------------------

void WaveformWindow::SetRanges(double xFrom, double xTo, double yFrom, double yTo) {
  // The axes report each change during setRange itself, so the flag is up exactly while the
  // handler from the constructor runs, and fitted_ survives a change made by the window.
  settingRanges_ = true;
  Plot->xAxis->setRange(xFrom, xTo);
  Plot->yAxis->setRange(yFrom, yTo);
  settingRanges_ = false;
}

// The bounds of what an axis shows: times of every visible trace for the scale axis, values of
// the visible traces on it for a value axis; of positive ones on a logarithmic axis. All
// traces when none is visible.
waveform::Bounds WaveformWindow::AxisBounds(const QCPAxis* axis) const {
  const bool log = axis == Plot->xAxis ? logTime_ : logValue_;
  waveform::Bounds joined;
  for (bool onlyVisible : {true, false}) {
    for (const auto& item : traces_) {
      if (onlyVisible && !item->visible) continue;
      if (axis != Plot->xAxis && item->secondAxis != (axis == Plot->yAxis2)) continue;
      Join(joined, log ? item->trace.PositiveBounds() : item->trace.FiniteBounds());
    }
    if (joined.valid) break;
  }
  const bool haveAxis = axis == Plot->xAxis ? !std::isnan(joined.xMin) : !std::isnan(joined.yMin);
  if (!haveAxis) joined.valid = false;
  return joined;
}

void WaveformWindow::FitAxis(QCPAxis* axis) {
  const waveform::Bounds b = AxisBounds(axis);
  if (!b.valid) return;
  const bool time = axis == Plot->xAxis;
  const bool log = time ? logTime_ : logValue_;
  const double low = time ? b.xMin : b.yMin, high = time ? b.xMax : b.yMax;
  const double margin = time ? 0.0 : 0.05;
  const auto [from, to] = log ? PaddedLog(low, high, margin) : Padded(low, high, margin);
  const bool was = settingRanges_;
  settingRanges_ = true;
  axis->setRange(from, to);
  settingRanges_ = was;
}

// Keeps a zoom within bounds: in no further than the values can be told apart, out no further
// than a few times all of them. A logarithmic axis keeps to what the plot allows it.
void WaveformWindow::BoundSpan(QCPAxis* axis, const QCPRange& range) {
  if (boundingSpan_ || axis->scaleType() == QCPAxis::stLogarithmic) return;
  const waveform::Bounds b = AxisBounds(axis);
  if (!b.valid) return;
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
  for (QCPAxis* axis : {Plot->xAxis, Plot->yAxis, Plot->yAxis2}) FitAxis(axis);
  ScheduleMeasurements();
}

void WaveformWindow::SetLogScales(bool time, bool value) {
  {
    const QSignalBlocker blockTime(LogTimeBox), blockValue(LogValueBox);
    LogTimeBox->setChecked(time);
    LogValueBox->setChecked(value);
  }
  const bool timeChanged = time != logTime_, valueChanged = value != logValue_;
  logTime_ = time;
  logValue_ = value;
  if (timeChanged) {
    Plot->xAxis->setScaleType(time ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
    Plot->xAxis->setTicker(time ? QSharedPointer<QCPAxisTicker>(new QCPAxisTickerLog)
                                : QSharedPointer<QCPAxisTicker>(new waveform::EngineeringTicker));
    FitAxis(Plot->xAxis);
  }
  if (valueChanged) {
    for (QCPAxis* axis : {Plot->yAxis, Plot->yAxis2}) {
      axis->setScaleType(value ? QCPAxis::stLogarithmic : QCPAxis::stLinear);
      axis->setTicker(value ? QSharedPointer<QCPAxisTicker>(new QCPAxisTickerLog)
                            : QSharedPointer<QCPAxisTicker>(new waveform::DistinctTicker));
      FitAxis(axis);
    }
  }
  ShowMessage();
  ScheduleMeasurements();
  Plot->replot();
}

void WaveformWindow::UpdateGraph() {
  const QCPRange x = Plot->xAxis->range();
  // The plot's whole width: at least one column per pixel of the axis, also while resizing.
  const int columns = std::max(1, Plot->width());
  std::vector<TraceItem*> shown;
  std::size_t inView = 0;  // points in the view, of all visible traces
  for (auto& item : traces_) {
    if (!item->visible) {
      item->drawn.clear();
      item->graph->data()->clear();
      continue;
    }
    shown.push_back(item.get());
    const waveform::Trace& t = item->trace;
    const long n = static_cast<long>(t.Points());
    inView +=
        t.ScaleAscending()
            ? static_cast<std::size_t>(t.LowerBound(0, n, x.upper) - t.LowerBound(0, n, x.lower))
            : t.Points();
  }
  // Traces on one scale share where its columns lie: worked out once per scale, for the
  // longest of them.
  std::vector<std::pair<const waveform::Scale*, long>> scales;
  for (const TraceItem* item : shown) {
    const waveform::Trace& t = item->trace;
    if (!t.ScaleAscending()) continue;
    const long n = static_cast<long>(t.Points());
    const auto same = std::find_if(scales.begin(), scales.end(),
                                   [&](const auto& s) { return s.first == t.SharedScale().get(); });
    if (same == scales.end()) {
      scales.emplace_back(t.SharedScale().get(), n);
    } else {
      same->second = std::max(same->second, n);
    }
  }
  std::vector<waveform::ColumnSplit> splits(scales.size());
  for (std::size_t s = 0; s < scales.size(); ++s) {
    splits[s] = waveform::SplitColumns(*scales[s].first, scales[s].second, x.lower, x.upper,
                                       columns, logTime_);
  }
  // Many points in view are decimated trace by trace side by side.
  SideBySide(shown.size(), inView >= kParallelPoints, [&](std::size_t k) {
    const waveform::Trace& t = shown[k]->trace;
    const auto same = std::find_if(scales.begin(), scales.end(),
                                   [&](const auto& s) { return s.first == t.SharedScale().get(); });
    if (t.ScaleAscending() && same != scales.end()) {
      waveform::Decimate(t, splits[static_cast<std::size_t>(same - scales.begin())],
                         shown[k]->drawn);
    } else {
      waveform::Decimate(t, x.lower, x.upper, columns, shown[k]->drawn, logTime_);
    }
    waveform::LeaveOutNonPositive(shown[k]->drawn, logTime_, logValue_);
  });
  QVector<QCPGraphData> graphData;
  for (TraceItem* item : shown) {
    graphData.resize(0);
    graphData.reserve(static_cast<int>(item->drawn.size()));
    for (const waveform::DrawnPoint& p : item->drawn) graphData.append(QCPGraphData(p.x, p.y));
    item->graph->data()->set(graphData, item->trace.ScaleAscending());
    // A line needs two points.
    const waveform::Trace& t = item->trace;
    item->graph->setScatterStyle(t.Points() - t.NonFinitePoints() == 1
                                     ? QCPScatterStyle(QCPScatterStyle::ssDisc, 7)
                                     : QCPScatterStyle());
  }

  const TraceItem& first = Item(0);
  const std::string unit = first.scaleByIndex ? "" : waveform::ScaleUnit(first.scaleName);
  const QString name = first.scaleByIndex ? QStringLiteral("point") : Text(first.scaleName);
  if (logTime_) {
    Plot->xAxis->setLabel(unit.empty() ? name : QStringLiteral("%1 [%2]").arg(name, Text(unit)));
    return;
  }
  auto ticker = qSharedPointerCast<waveform::EngineeringTicker>(Plot->xAxis->ticker());
  const waveform::EngineeringPrefix prefix =
      unit.empty() ? waveform::EngineeringPrefix{1.0, ""}
                   : waveform::PrefixFor(std::max(std::abs(x.lower), std::abs(x.upper)));
  if (ticker) ticker->factor = prefix.factor;
  Plot->xAxis->setLabel(
      unit.empty()
          ? name
          : QStringLiteral("%1 [%2%3]").arg(name, QString::fromLatin1(prefix.letter), Text(unit)));
}

// ---- The mouse and the keys --------------------------------------------------------------------

void WaveformWindow::OnMousePress(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    leftPressed_ = true;
    pressedAt_ = event->pos();
    return;
  }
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
    // The range moves against the pointer so that the curve moves with it: over 500 pixels showing
    // 0 to 10, a drag of 50 to the right gives -1 to 9. The vertical difference is taken the other
    // way round because pixels count downwards.
    const double dx = (panFrom_.x() - event->pos().x()) * (panX1_ - panX0_) / area.width();
    const double dy = (event->pos().y() - panFrom_.y()) * (panY1_ - panY0_) / area.height();
    // settingRanges_ is down here, so panning counts as the user's choice and ends the fitted
    // view.
    Plot->xAxis->setRange(panX0_ + dx, panX1_ + dx);
    Plot->yAxis->setRange(panY0_ + dy, panY1_ + dy);
    Plot->replot(QCustomPlot::rpQueuedReplot);
    return;
  }
  ShowReadout(event->pos().x());
}

void WaveformWindow::OnMouseRelease(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && releaseEndsDoubleClick_) {
    releaseEndsDoubleClick_ = false;
    leftPressed_ = false;
    return;
  }
  if (event->button() == Qt::LeftButton) {
    // A click, not a drawn rectangle, sets a cursor: A, or B with Shift.
    const bool click = leftPressed_ && (event->pos() - pressedAt_).manhattanLength() <= 3 &&
                       Plot->axisRect()->rect().contains(event->pos());
    leftPressed_ = false;
    if (click) {
      const std::optional<double> before[2] = {cursorTime_[0], cursorTime_[1]};
      PlaceCursor(event->modifiers() & Qt::ShiftModifier ? Cursor::B : Cursor::A,
                  Plot->xAxis->pixelToCoord(event->pos().x()));
      for (int c = 0; c < 2; ++c) beforeClick_[c] = before[c];
      clickSetCursor_ = true;  // until the cursors move otherwise
      clickedAt_ = event->pos();
      sinceClick_.start();
    }
    return;
  }
  if (event->button() != Qt::RightButton && event->button() != Qt::MiddleButton) return;
  panning_ = false;
  Plot->setSelectionRectMode(QCP::srmZoom);
}

bool WaveformWindow::eventFilter(QObject* watched, QEvent* event) {
  // The plot has the focus after a click: its keys are the window's.
  if (watched == Plot && event->type() == QEvent::KeyPress) {
    keyPressEvent(static_cast<QKeyEvent*>(event));
    return event->isAccepted();
  }
  return QWidget::eventFilter(watched, event);
}

void WaveformWindow::keyPressEvent(QKeyEvent* event) {
  const double centre = Plot->xAxis->range().center();
  const double at = pointerTime_.value_or(centre);
  const int index = static_cast<int>(activeCursor_);
  switch (event->key()) {
    case Qt::Key_A:
    case Qt::Key_1:
      PlaceCursor(Cursor::A, at);
      break;
    case Qt::Key_B:
    case Qt::Key_2:
      PlaceCursor(Cursor::B, at);
      break;
    case Qt::Key_Left:
    case Qt::Key_Right: {
      const int steps = (event->key() == Qt::Key_Left ? -1 : 1) *
                        (event->modifiers() & Qt::ShiftModifier ? 10 : 1);
      if (!cursorTime_[index]) {
        PlaceCursor(activeCursor_, centre);
      } else {
        StepCursor(activeCursor_, steps);
      }
      break;
    }
    case Qt::Key_Escape:
      ClearCursors();
      break;
    default:
      event->ignore();
      QWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}

// The point nearest to the pointer's time on the cursor trace, with its time, and the value
// of every visible trace there.
void WaveformWindow::ShowReadout(double pixelX) {
  const double pointer = Plot->xAxis->pixelToCoord(pixelX);
  pointerTime_ = std::isfinite(pointer) ? std::optional<double>(pointer) : std::nullopt;
  const TraceItem& on = Item(cursorTrace_);
  const long i = waveform::NearestPoint(on.trace, pointer);
  if (i < 0) {
    readout_->clear();
    hover_->setVisible(false);
    Plot->replot(QCustomPlot::rpQueuedReplot);
    return;
  }
  const double x = on.trace.Scale()[i], y = on.trace.Values()[i];
  QString text = Text(ScaleText(on, x));
  if (on.scaleByIndex) text = QStringLiteral("point %1").arg(i);
  for (int k = 0; k < TraceCount(); ++k) {
    const TraceItem& item = Item(k);
    if (!item.visible && k != cursorTrace_) continue;
    const double value = k == cursorTrace_ ? y : waveform::ValueAt(item.trace, x);
    text += QStringLiteral("    %1 = %2").arg(Text(TraceLabel(k)), Text(Number(value)));
  }
  readout_->setText(text);
  hover_->position->setAxes(Plot->xAxis, on.secondAxis ? Plot->yAxis2 : Plot->yAxis);
  hover_->position->setCoords(x, y);
  hover_->setVisible(std::isfinite(x) && std::isfinite(y));
  Plot->replot(QCustomPlot::rpQueuedReplot);
}

// ---- Cursors and measurements ------------------------------------------------------------------

// The unit of the trace's scale: a difference is on its first trace's scale.
std::string WaveformWindow::ScaleUnitOf(const TraceItem& item) const {
  const TraceItem* scaled = &item;
  while (scaled->IsDifference()) scaled = &Item(IndexOfId(scaled->firstId));
  return scaled->scaleByIndex ? "" : waveform::ScaleUnit(scaled->scaleName);
}

// "time = 1.5 ms" in the trace's scale, "point 12" without one.
std::string WaveformWindow::ScaleText(const TraceItem& item, double x) const {
  const TraceItem* scaled = &item;
  while (scaled->IsDifference()) scaled = &Item(IndexOfId(scaled->firstId));
  if (scaled->scaleByIndex) return "point " + Number(x);
  return scaled->scaleName + " = " +
         waveform::EngineeringText(x, waveform::ScaleUnit(scaled->scaleName));
}

void WaveformWindow::SetCursorTrace(int index) {
  if (index < 0 || index >= TraceCount()) return;
  cursorTrace_ = index;
  {
    const QSignalBlocker block(CursorTraceBox);
    CursorTraceBox->setCurrentIndex(index);
  }
  // The cursors move to the nearest points of their new trace.
  for (Cursor c : {Cursor::A, Cursor::B}) {
    if (cursorTime_[static_cast<int>(c)]) PlaceCursor(c, *cursorTime_[static_cast<int>(c)]);
  }
}

void WaveformWindow::PlaceCursor(Cursor cursor, double x) {
  clickSetCursor_ = false;
  if (!std::isfinite(x)) return;
  const waveform::Trace& trace = Item(cursorTrace_).trace;
  const long i = waveform::NearestFinitePoint(trace, x);
  cursorTime_[static_cast<int>(cursor)] = i >= 0 ? trace.Scale()[i] : x;
  activeCursor_ = cursor;
  UpdateCursorItems();
}

void WaveformWindow::StepCursor(Cursor cursor, int steps) {
  clickSetCursor_ = false;
  const std::optional<double> now = cursorTime_[static_cast<int>(cursor)];
  if (!now) return;
  const waveform::Trace& trace = Item(cursorTrace_).trace;
  const long i = waveform::StepPoint(trace, waveform::NearestFinitePoint(trace, *now), steps);
  if (i < 0) return;
  cursorTime_[static_cast<int>(cursor)] = trace.Scale()[i];
  activeCursor_ = cursor;
  UpdateCursorItems();
}

void WaveformWindow::ClearCursors() {
  clickSetCursor_ = false;
  cursorTime_[0].reset();
  cursorTime_[1].reset();
  activeCursor_ = Cursor::A;
  UpdateCursorItems();
}

std::optional<double> WaveformWindow::CursorTime(Cursor cursor) const {
  return cursorTime_[static_cast<int>(cursor)];
}

void WaveformWindow::UpdateCursorItems() {
  for (int c = 0; c < 2; ++c) {
    const bool set = cursorTime_[c].has_value();
    cursorLines_[c]->setVisible(set);
    cursorNames_[c]->setVisible(set);
    if (!set) continue;
    cursorLines_[c]->start->setCoords(*cursorTime_[c], 0);
    cursorLines_[c]->end->setCoords(*cursorTime_[c], 1);
    cursorNames_[c]->position->setCoords(*cursorTime_[c], 0);
  }
  ShowCursorReadout();
  ScheduleMeasurements();
  Plot->replot(QCustomPlot::rpQueuedReplot);
}

QString WaveformWindow::CursorReadout() const { return cursorReadout_->text(); }

void WaveformWindow::ShowCursorReadout() {
  const std::optional<double> a = cursorTime_[0], b = cursorTime_[1];
  if (!a && !b) {
    cursorReadout_->clear();
    cursorReadout_->setVisible(false);
    return;
  }
  const TraceItem& on = Item(cursorTrace_);
  const std::string unit = ScaleUnitOf(on);
  QStringList lines;
  QString head;
  if (a) head += QStringLiteral("A: ") + Text(ScaleText(on, *a));
  if (b)
    head += QStringLiteral("%1B: %2").arg(a ? QStringLiteral("    ") : QString(),
                                          Text(ScaleText(on, *b)));
  if (a && b) {
    const double delta = *b - *a;
    head += QStringLiteral("    B - A = %1").arg(Text(waveform::EngineeringText(delta, unit)));
    if (delta != 0) {
      head += QStringLiteral("    1/(B - A) = %1")
                  .arg(Text(waveform::EngineeringText(1 / delta, waveform::InverseUnit(unit))));
    }
  }
  lines.append(head);
  for (int k = 0; k < TraceCount(); ++k) {
    const TraceItem& item = Item(k);
    if (!item.visible) continue;
    QString line = Text(TraceLabel(k)) + QLatin1Char(':');
    const double va = a ? waveform::ValueAt(item.trace, *a) : 0;
    const double vb = b ? waveform::ValueAt(item.trace, *b) : 0;
    if (a) line += QStringLiteral("    A %1").arg(Text(Number(va)));
    if (b) line += QStringLiteral("    B %1").arg(Text(Number(vb)));
    if (a && b) line += QStringLiteral("    B - A %1").arg(Text(Number(vb - va)));
    lines.append(line);
  }
  cursorReadout_->setText(lines.join(QLatin1Char('\n')));
  cursorReadout_->setVisible(true);
}

void WaveformWindow::ScheduleMeasurements() {
  measurementsDue_ = true;
  if (wasRunning_) {
    // While the run grows the traces, once a second is enough.
    measureTimer_->setInterval(1000);
    if (!measureTimer_->isActive()) measureTimer_->start();
  } else {
    // Once a zoom or a drag has settled.
    measureTimer_->setInterval(100);
    measureTimer_->start();
  }
}

QString WaveformWindow::MeasurementText() {
  if (!measurementsDue_) return measurements_->text();
  measurementsDue_ = false;
  measureTimer_->stop();
  const bool between = cursorTime_[0] && cursorTime_[1];
  const QCPRange view = Plot->xAxis->range();
  const double from = between ? *cursorTime_[0] : view.lower;
  const double to = between ? *cursorTime_[1] : view.upper;
  const TraceItem& on = Item(cursorTrace_);
  QStringList lines;
  lines.append(
      QStringLiteral("%1, %2 to %3:")
          .arg(between ? QStringLiteral("Between the cursors") : QStringLiteral("Over the view"),
               Text(ScaleText(on, std::min(from, to))),
               Text(waveform::EngineeringText(std::max(from, to), ScaleUnitOf(on)))));
  // Every point in the stretch is read: the traces side by side when they are long.
  std::vector<int> shown;
  std::size_t points = 0;
  for (int k = 0; k < TraceCount(); ++k) {
    if (!Item(k).visible) continue;
    shown.push_back(k);
    points += Item(k).trace.Points();
  }
  std::vector<std::optional<waveform::Measurement>> measured(shown.size());
  SideBySide(shown.size(), points >= kParallelPoints, [&](std::size_t s) {
    measured[s] = waveform::Measure(Item(shown[s]).trace, from, to);
  });
  for (std::size_t s = 0; s < shown.size(); ++s) {
    const int k = shown[s];
    const std::optional<waveform::Measurement>& m = measured[s];
    QString line = Text(TraceLabel(k)) + QLatin1Char(':');
    if (!m) {
      lines.append(line + QStringLiteral("    no points here"));
      continue;
    }
    line +=
        QStringLiteral("    min %1    max %2    p-p %3")
            .arg(Text(Number(m->minimum)), Text(Number(m->maximum)), Text(Number(m->peakToPeak)));
    if (std::isnan(m->mean)) {
      line += QStringLiteral("    (no mean, RMS or integral: the scale goes back)");
    } else {
      line += QStringLiteral("    mean %1    RMS %2    integral %3")
                  .arg(Text(Number(m->mean)), Text(Number(m->rms)), Text(Number(m->integral)));
    }
    line += m->points == 1 ? QStringLiteral("    (1 point)")
                           : QStringLiteral("    (%1 points)").arg(m->points);
    lines.append(line);
  }
  measurements_->setText(lines.join(QLatin1Char('\n')));
  return measurements_->text();
}

// ---- The list of traces, and drops -------------------------------------------------------------

void WaveformWindow::ShowTraceMenu(const QPoint& position) {
  const int index = TraceList->row(TraceList->itemAt(position));
  if (index < 0 || index >= TraceCount()) return;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QMenu* colours = menu->addMenu(QStringLiteral("Colour"));
  for (std::size_t c = 0; c < std::size(kPalette); ++c) {
    QPixmap swatch(12, 12);
    swatch.fill(kPalette[c]);
    colours->addAction(QIcon(swatch), QString::fromLatin1(kPaletteNames[c]), this,
                       [this, index, c] { SetTraceColour(index, kPalette[c]); });
  }
  QAction* second = menu->addAction(QStringLiteral("Right value axis"));
  second->setCheckable(true);
  second->setChecked(Item(index).secondAxis);
  connect(second, &QAction::toggled, this,
          [this, index](bool on) { SetTraceOnSecondAxis(index, on); });
  QMenu* difference = menu->addMenu(QStringLiteral("Difference with"));
  for (int other = 0; other < TraceCount(); ++other) {
    if (other == index) continue;
    difference->addAction(Text(TraceLabel(index) + " - " + TraceLabel(other)), this,
                          [this, index, other] { AddDifference(index, other); });
  }
  difference->setEnabled(TraceCount() > 1);
  menu->addAction(QStringLiteral("Cursors on this trace"), this,
                  [this, index] { SetCursorTrace(index); });
  QAction* remove =
      menu->addAction(QStringLiteral("Remove"), this, [this, index] { RemoveTrace(index); });
  remove->setEnabled(TraceCount() > 1);
  menu->popup(TraceList->viewport()->mapToGlobal(position));
}

namespace {

// The plot and the vector a drop names; nothing for anything else.
std::optional<std::pair<std::string, std::string>> DroppedVector(const QMimeData* data) {
  if (data == nullptr || !data->hasFormat(QString::fromLatin1(waveform::kVectorMimeType))) {
    return std::nullopt;
  }
  const std::string text = data->data(QString::fromLatin1(waveform::kVectorMimeType)).toStdString();
  const std::size_t split = text.find('\n');
  if (split == std::string::npos || split == 0 || split + 1 == text.size()) return std::nullopt;
  return std::make_pair(text.substr(0, split), text.substr(split + 1));
}

}  // namespace

void WaveformWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!detached_ && DroppedVector(event->mimeData())) event->acceptProposedAction();
}

void WaveformWindow::dropEvent(QDropEvent* event) {
  const auto dropped = DroppedVector(event->mimeData());
  if (!dropped || detached_) return;
  if (AddTrace(dropped->first, dropped->second) >= 0) event->acceptProposedAction();
}

// ---- Export ------------------------------------------------------------------------------------

bool WaveformWindow::ExportCsv(const QString& path, QString& error) const {
  std::vector<int> shown;
  for (int k = 0; k < TraceCount(); ++k) {
    if (Item(k).visible) shown.push_back(k);
  }
  if (shown.empty()) {
    error = QStringLiteral("no trace is shown");
    return false;
  }
  auto scaleOf = [this](int k) -> const TraceItem& {
    const TraceItem* scaled = &Item(k);
    while (scaled->IsDifference()) scaled = &Item(IndexOfId(scaled->firstId));
    return *scaled;
  };
  auto scaleName = [&](int k) {
    const TraceItem& s = scaleOf(k);
    return s.scaleByIndex ? std::string("point") : s.scaleName;
  };
  // One scale column when every trace has the same points, else a scale column per trace.
  const waveform::Trace& firstTrace = Item(shown[0]).trace;
  const std::size_t n0 = firstTrace.Points();
  const bool shared = std::all_of(shown.begin(), shown.end(), [&](int k) {
    const waveform::Trace& t = Item(k).trace;
    return t.Points() == n0 &&
           (t.SharedScale() == firstTrace.SharedScale() ||
            std::equal(t.Scale().begin(), t.Scale().begin() + static_cast<long>(n0),
                       firstTrace.Scale().begin()));
  });
  const bool single = shown.size() == 1 && TraceCount() == 1;
  auto header = [&](int k) {
    const TraceItem& item = Item(k);
    return single ? item.vector : TraceLabel(k);
  };
  std::string text;
  std::size_t rows = 0;
  if (shared) {
    text += scaleName(shown[0]);
    for (int k : shown) text += "," + header(k);
    rows = n0;
  } else {
    for (std::size_t s = 0; s < shown.size(); ++s) {
      const TraceItem& scaled = scaleOf(shown[s]);
      text += (s > 0 ? "," : "") +
              (scaled.scaleByIndex ? std::string("point") : scaled.plot + "." + scaled.scaleName) +
              "," + header(shown[s]);
      rows = std::max(rows, Item(shown[s]).trace.Points());
    }
  }
  text += '\n';
  for (std::size_t i = 0; i < rows; ++i) {
    if (shared) {
      text += waveform::NumberText(firstTrace.Scale()[i]);
      for (int k : shown) {
        text += ',';
        text += waveform::NumberText(Item(k).trace.Values()[i]);
      }
    } else {
      for (std::size_t s = 0; s < shown.size(); ++s) {
        const waveform::Trace& t = Item(shown[s]).trace;
        if (s > 0) text += ',';
        if (i < t.Points()) {  // a shorter trace leaves its cells empty
          text += waveform::NumberText(t.Scale()[i]);
          text += ',';
          text += waveform::NumberText(t.Values()[i]);
        } else {
          text += ',';
        }
      }
    }
    text += '\n';
  }
  return WriteFileWhole(path, QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                        error);
}

bool WaveformWindow::ExportPng(const QString& path, QString& error) const {
  // Made in memory first, so that the file is written whole or not at all.
  const QImage plot = Plot->toPixmap().toImage();
  QImage image = plot;
  if (!plot.isNull() && (cursorTime_[0] || cursorTime_[1])) {
    // The readout and the measurements under the plot, as the window shows them.
    const QString text = cursorReadout_->text() + QLatin1Char('\n') +
                         const_cast<WaveformWindow*>(this)->MeasurementText();
    const QFontMetrics metrics(font());
    const QRect bounds = metrics.boundingRect(QRect(0, 0, plot.width() - 16, 10000),
                                              Qt::AlignLeft | Qt::TextWordWrap, text);
    image = QImage(plot.width(), plot.height() + bounds.height() + 16, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.drawImage(0, 0, plot);
    painter.setFont(font());
    painter.setPen(Qt::black);
    painter.drawText(QRect(8, plot.height() + 8, plot.width() - 16, bounds.height()),
                     Qt::AlignLeft | Qt::TextWordWrap, text);
  }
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
  const TraceItem& first = Item(0);
  const FileDialogSpec dialog{
      QStringLiteral("Export the traces as CSV"), Text(first.plot + "_" + first.vector + ".csv"),
      QStringLiteral(".csv"), QStringLiteral("CSV files|*.csv|all|*.*"), QString()};
  const std::optional<QString> path = Dialogs().SaveFile(this, dialog);
  if (!path) return;
  QString error;
  if (!ExportCsv(*path, error)) {
    Dialogs().ShowErrorBox(this, QStringLiteral("Cannot write %1: %2").arg(*path, error));
  }
}

void WaveformWindow::SavePng() {
  const TraceItem& first = Item(0);
  const FileDialogSpec dialog{
      QStringLiteral("Export the view as PNG"), Text(first.plot + "_" + first.vector + ".png"),
      QStringLiteral(".png"), QStringLiteral("PNG images|*.png|all|*.*"), QString()};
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
  // The window deletes itself on closing and also goes with its owner, so the returned pointer
  // must not be used after either.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  return window;
}
