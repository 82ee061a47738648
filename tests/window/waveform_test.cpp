// The waveform window against the fixture library (scripted vectors, bad input) and the bundled
// simulator (a real background run).
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "fixture_harness.h"
#include "qcustomplot.h"
#include "test_files.h"
#include "window/waveform_window.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kWaitMs = 60000;  // generous: the machine is shared

std::vector<double> Times(int n, double step = 1e-6) {
  std::vector<double> t(n);
  for (int i = 0; i < n; ++i) t[i] = i * step;
  return t;
}

std::vector<double> Wave(int n) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = std::sin(i * 0.01) + (i == n / 3 ? 4.0 : 0.0);
  return v;
}

class WaveformTest : public FixtureWindowTest {
 public:
  // For the tables of cases below.
  using FixtureWindowTest::fx;
  using WindowTest::form;

 protected:
  void TearDown() override {
    for (QPointer<WaveformWindow>& window : windows_) delete window.data();
    FixtureWindowTest::TearDown();
  }

 public:
  // Sets a plot "tran1" whose scale "time" and vector "v(2)" the fixture answers.
  void SetPlot(const std::vector<double>& time, const std::vector<double>& values) {
    const char* names[] = {"time", "v(2)", nullptr};
    fx.set_all_vecs(names);
    SetVector("tran1.time", time);
    SetVector("tran1.v(2)", values);
  }
  void SetVector(const char* name, const std::vector<double>& values) {
    fx.set_vector(name, values.data(), static_cast<int>(values.size()));
  }

 protected:
  WaveformWindow* Open(const std::string& vector = "v(2)", const std::string& scale = "") {
    WaveformWindow* window = OpenWaveformWindow(&form(), "tran1", vector, scale);
    windows_.emplace_back(window);
    return window;
  }

  std::vector<QPointer<WaveformWindow>> windows_;
};

QString Text(const char* text) { return QString::fromUtf8(text); }

TEST_F(WaveformTest, PlotsTheLibrarysValuesAgainstTheScaleInWindowsOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  const std::vector<double> time = Times(5000), wave = Wave(5000), other(5000, 2.5);
  SetPlot(time, wave);
  SetVector("tran1.i(v1)", other);

  WaveformWindow* first = Open();
  WaveformWindow* second = Open("i(v1)");
  EXPECT_EQ(first->windowTitle(), Text("Plot tran1.v(2)"));
  EXPECT_EQ(second->windowTitle(), Text("Plot tran1.i(v1)"));
  EXPECT_TRUE(first->isVisible() && second->isVisible());
  EXPECT_TRUE(first->isWindow());
  EXPECT_EQ(first->Points().Scale(), time);
  EXPECT_EQ(first->Points().Values(), wave);
  EXPECT_EQ(second->Points().Values(), other);
  EXPECT_EQ(first->ScaleName(), "time");
  EXPECT_EQ(first->Message(), QString());
  EXPECT_GE(fx.find_call("cxGet_Vec_Info", 0), 0);
  EXPECT_GE(fx.count_calls("Corvex_AllVecs"), 1);

  // Everything drawn is a point of the vector, and its peak is among them.
  first->Plot->replot();
  ASSERT_FALSE(first->Drawn().empty());
  EXPECT_LE(first->Drawn().size(), 4u * first->Plot->width() + 2);
  bool peakDrawn = false;
  for (const waveform::DrawnPoint& p : first->Drawn()) {
    const long i = std::lround(p.x / 1e-6);
    ASSERT_EQ(p.y, wave[i]) << i;
    peakDrawn = peakDrawn || p.y == wave[5000 / 3];
  }
  EXPECT_TRUE(peakDrawn);
  EXPECT_EQ(first->Plot->xAxis->label(), Text("time [ms]"));
  EXPECT_EQ(first->Plot->xAxis->range().upper, time.back());

  // Closing one leaves the other.
  first->close();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(second->isVisible());
}

TEST_F(WaveformTest, GrowsWithTheRunTakingOnlyTheNewValues) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  const std::vector<double> time = Times(1000), wave = Wave(1000);
  fx.set_running(true);
  SetPlot({time.begin(), time.begin() + 100}, {wave.begin(), wave.begin() + 100});
  WaveformWindow* window = Open();
  ASSERT_EQ(window->Points().Points(), 100u);

  // The scale runs ahead of the vector, as it may when both are read during a run.
  SetVector("tran1.time", {time.begin(), time.begin() + 700});
  SetVector("tran1.v(2)", {wave.begin(), wave.begin() + 600});
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->Points().Points() == 600; }, kWaitMs));
  EXPECT_EQ(window->Points().Scale().size(), 700u);
  // The view follows the growth until the user zooms.
  EXPECT_EQ(window->Plot->xAxis->range().upper, time[599]);

  // After the run: one last read, then none.
  SetPlot(time, wave);
  fx.set_running(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->Points().Points() == 1000; }, kWaitMs));
  EXPECT_EQ(window->Points().Values(), wave);
  const int reads = fx.count_calls("cxGet_Vec_Info");
  window->Refresh();
  window->Refresh();
  EXPECT_EQ(fx.count_calls("cxGet_Vec_Info"), reads);
  EXPECT_TRUE(window->Following());
}

// A source that records where each read starts, to see that only new values are asked for.
class CountingSource : public waveform::VectorSource {
 public:
  std::vector<double> values;
  std::vector<std::size_t> starts;
  std::size_t handedOver = 0;

  bool Attached() override { return true; }
  bool Running() override { return true; }
  std::optional<std::string> FirstVectorName(const std::string&) override { return "time"; }
  waveform::VectorReading Read(
      const std::string&, std::size_t from,
      const std::function<void(const double*, std::size_t)>& take) override {
    starts.push_back(from);
    if (values.size() > from) {
      take(values.data() + from, values.size() - from);
      handedOver += values.size() - from;
    }
    return {waveform::ReadStatus::Values, static_cast<long>(values.size())};
  }
};

TEST(WaveformSource, EachRefreshAsksOnlyForTheValuesAfterThoseHeld) {
  CountingSource source;
  source.values = {1, 2, 3};
  WaveformWindow window(source, "p", "v", "");
  source.values = {1, 2, 3, 4, 5};
  window.Refresh();
  window.Refresh();
  EXPECT_EQ(source.starts, (std::vector<std::size_t>{0, 0, 3, 3, 5, 5}));  // vector, then scale
  EXPECT_EQ(source.handedOver, 10u);
  EXPECT_EQ(window.Points().Values(), (std::vector<double>{1, 2, 3, 4, 5}));
}

struct BadInput {
  const char* name;
  std::function<void(WaveformTest&)> before;  // before the window opens
  std::function<void(WaveformTest&)> after;   // after it has read once, while the run is on
  const char* message;                        // a part of what the window says
  std::size_t points;                         // points it then holds
  bool following;
  bool byPointNumber;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class WaveformBadInputTest : public WaveformTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(WaveformBadInputTest, SaysWhatItCannotShow) {
  const BadInput& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  fx.set_running(true);
  c.before(*this);
  WaveformWindow* window = Open();
  if (c.after) {
    c.after(*this);
    window->Refresh();
  }
  window->Plot->replot();
  EXPECT_TRUE(window->Message().contains(Text(c.message))) << window->Message().toStdString();
  EXPECT_EQ(window->Points().Points(), c.points);
  EXPECT_EQ(window->Following(), c.following);
  EXPECT_EQ(window->ScaleIsPointNumber(), c.byPointNumber);
  // The cursor reads out whatever there is, also nothing.
  QTest::mouseMove(window->Plot, window->Plot->rect().center());
  if (c.points == 0) {
    EXPECT_EQ(window->Readout(), QString());
  }
}

const std::vector<double> kTen = Times(10);

INSTANTIATE_TEST_SUITE_P(
    Waveform, WaveformBadInputTest,
    ::testing::Values(
        BadInput{"NoSuchVector",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   test.fx.set_vector("tran1.v(2)", nullptr, -1);
                 },
                 nullptr, "The library has no vector tran1.v(2).", 0, true, false},
        BadInput{"NoValuesYet", [](WaveformTest& test) { test.SetPlot({}, {}); }, nullptr,
                 "The vector tran1.v(2) has no values yet.", 0, true, false},
        BadInput{"NegativeLength",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   test.fx.set_vector("tran1.v(2)", nullptr, -1);
                   test.fx.set_vec_info(true, -3);  // any other name: a record of length -3
                 },
                 nullptr, "(the library gives a length of -3)", 0, true, false},
        BadInput{"NullValues",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   test.fx.set_vector("tran1.v(2)", nullptr, 10);
                 },
                 nullptr, "has 10 values, but no real values to show", 0, true, false},
        BadInput{"NaNAndInfinity",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, {0, 1, kNaN, 3, kInf, 5, -kInf, 7, 8, 9});
                 },
                 nullptr, "3 of the 10 points have a NaN or infinite value", 10, true, false},
        BadInput{"LengthShrinks", [](WaveformTest& test) { test.SetPlot(kTen, kTen); },
                 [](WaveformTest& test) {
                   test.SetVector("tran1.v(2)", {1, 2, 3});
                 },
                 "shrank from 10 to 3 values (its plot was destroyed)", 10, false, false},
        BadInput{"VectorGone", [](WaveformTest& test) { test.SetPlot(kTen, kTen); },
                 [](WaveformTest& test) { test.fx.set_vector("tran1.v(2)", nullptr, -1); },
                 "The vector tran1.v(2) is gone", 10, false, false},
        BadInput{"ScaleGone", [](WaveformTest& test) { test.SetPlot(kTen, kTen); },
                 [](WaveformTest& test) {
                   test.SetVector("tran1.v(2)", Times(12));
                   test.fx.set_vector("tran1.time", nullptr, -1);
                 },
                 "The scale vector tran1.time lost its values", 10, false, false},
        BadInput{"NoScaleListed",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   test.fx.set_all_vecs(nullptr);
                 },
                 nullptr, "lists no vectors, so it has no scale", 10, true, true},
        // The memory after the list's last name cannot be read: walking it would crash.
        BadInput{"VectorListWithoutItsEnd",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   test.fx.set_unended_list(false, 3);
                 },
                 nullptr, "The plot's scale vector tran1.item0 is not in the library", 10, true,
                 true},
        BadInput{"ScaleNotInTheLibrary",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   test.fx.set_vector("tran1.time", nullptr, -1);
                 },
                 nullptr, "The plot's scale vector tran1.time is not in the library", 10, true,
                 true},
        BadInput{"Detached", [](WaveformTest& test) { test.SetPlot(kTen, kTen); },
                 [](WaveformTest& test) { test.form().Button5->click(); },
                 "The library is not attached: no values are read any more.", 10, false, false}),
    [](const ::testing::TestParamInfo<BadInput>& param) { return param.param.name; });

TEST_F(WaveformTest, NoScaleMeansThePointNumber) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(kTen, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  fx.set_all_vecs(nullptr);
  WaveformWindow* window = Open();
  EXPECT_EQ(window->Points().Scale(), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(window->Plot->xAxis->label(), Text("point"));
}

TEST_F(WaveformTest, TheOpenersScaleComesBeforeTheFirstListedVector) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(kTen, kTen);
  const std::vector<double> other = Times(10, 2.0);
  SetVector("tran1.sweep", other);
  WaveformWindow* window = Open("v(2)", "sweep");
  EXPECT_EQ(window->ScaleName(), "sweep");
  EXPECT_EQ(window->Points().Scale(), other);
}

// Wheel, rectangle, moving the view, fit all and the cursor, as a person uses them.
TEST_F(WaveformTest, ZoomMoveFitAndReadOut) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  const int n = 200000;
  SetPlot(Times(n), Wave(n));
  WaveformWindow* window = Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QCustomPlot* plot = window->Plot;
  plot->replot();
  const QCPRange full = plot->xAxis->range();
  const QRect area = plot->axisRect()->rect();

  // The wheel zooms the time axis about the pointer.
  const QPoint centre = area.center();
  QWheelEvent wheel(centre, plot->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(plot, &wheel);
  plot->replot();
  const QCPRange wheeled = plot->xAxis->range();
  EXPECT_LT(wheeled.size(), full.size());
  EXPECT_GT(wheeled.lower, full.lower);
  for (const waveform::DrawnPoint& p : window->Drawn()) {
    // Drawn points stay within the view, but for one neighbour on either side.
    EXPECT_GE(p.x, wheeled.lower - full.size() / n * 2);
    EXPECT_LE(p.x, wheeled.upper + full.size() / n * 2);
  }

  // A dragged rectangle zooms into it.
  window->FitAll();
  plot->replot();
  const QPoint from(area.left() + area.width() / 4, area.top() + 10);
  const QPoint to(area.left() + area.width() / 2, area.bottom() - 10);
  const double expectedLower = plot->xAxis->pixelToCoord(from.x());
  const double expectedUpper = plot->xAxis->pixelToCoord(to.x());
  QTest::mousePress(plot, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(plot, to);
  QTest::mouseRelease(plot, Qt::LeftButton, Qt::NoModifier, to);
  plot->replot();
  const double pixels3 = full.size() / area.width() * 3;  // the rectangle's edges, to a pixel or so
  EXPECT_NEAR(plot->xAxis->range().lower, expectedLower, pixels3);
  EXPECT_NEAR(plot->xAxis->range().upper, expectedUpper, pixels3);

  // A right drag moves the view by as much as the pointer moved.
  const QCPRange before = plot->xAxis->range();
  QTest::mousePress(plot, Qt::RightButton, Qt::NoModifier, centre);
  QTest::mouseMove(plot, centre - QPoint(area.width() / 10, 0));
  QTest::mouseRelease(plot, Qt::RightButton, Qt::NoModifier, centre - QPoint(area.width() / 10, 0));
  EXPECT_NEAR(plot->xAxis->range().lower - before.lower, before.size() / 10, before.size() * 1e-2);
  EXPECT_NEAR(plot->xAxis->range().size(), before.size(), before.size() * 1e-9);

  // Fit all shows everything again.
  window->FitButton->click();
  EXPECT_EQ(plot->xAxis->range().lower, full.lower);
  EXPECT_EQ(plot->xAxis->range().upper, full.upper);

  // The cursor reads out the point nearest to the pointer.
  const QPoint at(area.left() + area.width() / 3, area.center().y());
  QTest::mouseMove(plot, at);
  const long i = std::lround(plot->xAxis->pixelToCoord(at.x()) / 1e-6);
  EXPECT_EQ(window->Readout(),
            QString::fromStdString("time = " + waveform::EngineeringText(i * 1e-6, "s") +
                                   "    v(2) = " + waveform::ShortNumberText(Wave(n)[i], 6)))
      << i;
}

TEST_F(WaveformTest, ExportsTheVectorAsCsvAndTheViewAsPng) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot({0, 0.5e-3, 1e-3}, {1.5, -2.25e-7, kNaN});
  WaveformWindow* window = Open();
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString csv = directory.filePath(QStringLiteral("v2.csv"));
  const QString png = directory.filePath(QStringLiteral("v2.png"));
  const QLocale previous;
  QLocale::setDefault(QLocale(QLocale::German));  // a comma locale writes points all the same
  dialogs.AnswerNextFile(csv);
  window->CsvButton->click();
  QLocale::setDefault(previous);
  QFile file(csv);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("time,v(2)\n0,1.5\n5e-04,-2.25e-07\n0.001,nan\n"));
  EXPECT_EQ(dialogs.fileDialogs.back().defaultExtension, QStringLiteral(".csv"));

  dialogs.AnswerNextFile(png);
  window->PngButton->click();
  QImage image(png);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), window->Plot->size());

  // A file that cannot be written is reported.
  dialogs.AnswerNextFile(directory.filePath(QStringLiteral("no/such/dir/v.csv")));
  window->CsvButton->click();
  ASSERT_EQ(dialogs.errorBoxes.size(), 1);
  EXPECT_TRUE(dialogs.errorBoxes[0].startsWith(QStringLiteral("Cannot write")))
      << dialogs.errorBoxes[0].toStdString();

  // Cancelled: nothing written, nothing reported.
  window->CsvButton->click();
  EXPECT_EQ(dialogs.errorBoxes.size(), 1);
}

// Distinct ticks with distinct labels, however far the view is zoomed in or out.
void ExpectDistinctTicks(QCPAxis* axis) {
  const QVector<double> ticks = axis->tickVector();
  const QVector<QString> labels = axis->tickVectorLabels();
  ASSERT_GE(ticks.size(), 2) << axis->range().lower << " " << axis->range().upper;
  for (qsizetype i = 1; i < labels.size(); ++i) {
    EXPECT_LT(ticks[i - 1], ticks[i]);
    EXPECT_NE(labels[i - 1], labels[i]) << "ticks " << i - 1 << " and " << i;
  }
}

void Wheel(QCustomPlot* plot, int steps) {
  const QPoint at = plot->axisRect()->rect().center() + QPoint(17, 0);  // off the centre
  for (int i = 0; i < std::abs(steps); ++i) {
    QWheelEvent wheel(at, plot->mapToGlobal(at), QPoint(), QPoint(0, steps > 0 ? 120 : -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(plot, &wheel);
  }
  plot->replot();
}

TEST_F(WaveformTest, ZoomStopsWhereTicksWouldMergeAndAtAModestMultipleOfTheData) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  // Times far from zero, where a double's steps are coarse against the span.
  std::vector<double> time = Times(1000);
  for (double& t : time) t += 1.0;
  SetPlot(time, Wave(1000));
  WaveformWindow* window = Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QCustomPlot* plot = window->Plot;
  plot->replot();
  const QCPRange fitted = plot->xAxis->range(), fittedY = plot->yAxis->range();

  Wheel(plot, 300);  // in
  EXPECT_GT(plot->xAxis->range().size(), 0.0);
  ExpectDistinctTicks(plot->xAxis);

  Wheel(plot, -300);  // out
  EXPECT_GE(plot->xAxis->range().size(), fitted.size());
  EXPECT_LE(plot->xAxis->range().size(), 10 * fitted.size() * (1 + 1e-9));
  ExpectDistinctTicks(plot->xAxis);

  // Rectangles drawn again and again shrink both axes.
  window->FitAll();
  plot->replot();
  const QRect area = plot->axisRect()->rect();
  const QPoint from = area.center() - QPoint(area.width() / 8, area.height() / 8);
  const QPoint to = area.center() + QPoint(area.width() / 8, area.height() / 8);
  for (int i = 0; i < 40; ++i) {
    QTest::mousePress(plot, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(plot, to);
    QTest::mouseRelease(plot, Qt::LeftButton, Qt::NoModifier, to);
    plot->replot();
  }
  ExpectDistinctTicks(plot->xAxis);
  ExpectDistinctTicks(plot->yAxis);
  EXPECT_LT(plot->yAxis->range().size(), fittedY.size() * 1e-6);  // it did zoom in
}

// A single point has no line to draw: it shows as a dot, and the window says so.
TEST_F(WaveformTest, ASinglePointIsDrawnAsADot) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot({1e-3}, {2.5});
  WaveformWindow* window = Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  window->Plot->replot();
  EXPECT_TRUE(window->Message().contains(Text("one point"))) << window->Message().toStdString();
  const QImage image = window->Plot->toPixmap().toImage();
  const QColor line = window->Plot->graph(0)->pen().color();
  int drawn = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) drawn += image.pixelColor(x, y) == line ? 1 : 0;
  }
  EXPECT_GE(drawn, 9);
}

// A window left open over a detach reads nothing from the next attachment and says in its title
// that it is a leftover.
TEST_F(WaveformTest, AWindowFromAnEarlierAttachmentIsMarked) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(kTen, kTen);
  WaveformWindow* old = Open();
  Press(form().Button5);  // Detach
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(Times(20), Times(20));
  WaveformWindow* current = Open();
  old->Refresh();  // its first refresh after both
  EXPECT_FALSE(old->Following());
  EXPECT_EQ(old->Points().Points(), 10u);
  EXPECT_EQ(current->Points().Points(), 20u);
  EXPECT_EQ(current->windowTitle(), Text("Plot tran1.v(2)"));
  EXPECT_EQ(old->windowTitle(), Text("Plot tran1.v(2) (detached)"));
  EXPECT_TRUE(current->Following());
}

// The two exports, for the tables below.
struct Export {
  const char* name;
  QPushButton* WaveformWindow::*button;
  const char* extension;
};
const Export kExports[] = {{"CSV", &WaveformWindow::CsvButton, ".csv"},
                           {"PNG", &WaveformWindow::PngButton, ".png"}};

QByteArray Contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The dialog asks about the name as typed; the file that the extension makes it name is asked
// about before it is replaced.
TEST_F(WaveformTest, ANameWithoutExtensionAsksBeforeItReplacesTheFileItNames) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(kTen, kTen);
  WaveformWindow* window = Open();
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    const QString typed = directory.filePath(QStringLiteral("wave"));
    const QString file = typed + QString::fromLatin1(e.extension);
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    dialogs.replaceQuestions.clear();

    dialogs.AnswerNextFile(typed);
    dialogs.AnswerNextReplace(false);
    (window->*e.button)->click();
    EXPECT_EQ(dialogs.replaceQuestions, QStringList{file});
    EXPECT_EQ(Contents(file), QByteArray("old"));

    dialogs.AnswerNextFile(typed);
    dialogs.AnswerNextReplace(true);
    (window->*e.button)->click();
    EXPECT_EQ(dialogs.replaceQuestions, (QStringList{file, file}));
    EXPECT_NE(Contents(file), QByteArray("old"));

    // A name the dialog asked about itself, and a new file, are not asked about again.
    dialogs.AnswerNextFile(file);
    (window->*e.button)->click();
    const QString fresh = directory.filePath(QStringLiteral("fresh"));
    dialogs.AnswerNextFile(fresh);
    (window->*e.button)->click();
    EXPECT_EQ(dialogs.replaceQuestions.size(), 2);
    EXPECT_TRUE(QFile::exists(fresh + QString::fromLatin1(e.extension)));
    EXPECT_FALSE(QFile::exists(typed));
    EXPECT_FALSE(QFile::exists(fresh));
  }
  EXPECT_EQ(dialogs.errorBoxes, QStringList());
}

// An export that cannot be written leaves what was there as it was and says why.
struct FailedExport {
  const char* name;
  // Makes what stands under the name in the directory and gives the name to write.
  std::function<QString(const QTemporaryDir&)> prepare;
  bool fullDisk;
  bool unprivileged;
  const char* reason;
};

void PrintTo(const FailedExport& c, std::ostream* os) { *os << c.name; }

class FailedExportTest : public WaveformTest, public ::testing::WithParamInterface<FailedExport> {};

QString OldFile(const QTemporaryDir& directory) {
  const QString path = directory.filePath(QStringLiteral("wave.out"));
  QFile file(path);
  if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(100, 'o'));
  return path;
}

TEST_P(FailedExportTest, KeepsWhatWasThereAndNamesTheReason) {
  const FailedExport& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(Times(1000), Wave(1000));
  WaveformWindow* window = Open();
  window->Plot->replot();
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString path = c.prepare(directory);
    const QFileInfo before(path);
    const QByteArray old = before.isFile() ? Contents(path) : QByteArray();
    const QStringList entries = QDir(directory.path()).entryList(QDir::AllEntries);
    dialogs.errorBoxes.clear();
    dialogs.AnswerNextFile(path);
    {
      std::optional<netlist_test::FileSizeLimit> limit;
      if (c.fullDisk) limit.emplace(16);
      std::optional<netlist_test::WithoutRootPrivilege> user;
      if (c.unprivileged) user.emplace();
      (window->*e.button)->click();
    }
    ASSERT_EQ(dialogs.errorBoxes.size(), 1);
    EXPECT_TRUE(dialogs.errorBoxes[0].contains(path)) << dialogs.errorBoxes[0].toStdString();
    EXPECT_TRUE(dialogs.errorBoxes[0].endsWith(QString::fromUtf8(c.reason)))
        << dialogs.errorBoxes[0].toStdString();
    EXPECT_EQ(QDir(directory.path()).entryList(QDir::AllEntries), entries);
    const QFileInfo after(path);
    EXPECT_EQ(after.exists(), before.exists());
    EXPECT_EQ(after.isFile(), before.isFile());
    if (before.isFile()) {
      EXPECT_EQ(Contents(path), old);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waveform, FailedExportTest,
    ::testing::Values(FailedExport{"FullDiskUnderAnOldFile", OldFile, true, false,
                                   ": File too large"},
                      FailedExport{"FullDiskForANewFile",
                                   [](const QTemporaryDir& directory) {
                                     return directory.filePath(QStringLiteral("new.out"));
                                   },
                                   true, false, ": File too large"},
                      FailedExport{"ReadOnlyFile",
                                   [](const QTemporaryDir& directory) {
                                     const QString path = OldFile(directory);
                                     ::chmod(path.toLocal8Bit().constData(), 0444);
                                     ::chmod(directory.path().toLocal8Bit().constData(), 0777);
                                     return path;
                                   },
                                   false, true, ": Permission denied"},
                      FailedExport{"ReadOnlyFolder",
                                   [](const QTemporaryDir& directory) {
                                     const QString path = OldFile(directory);
                                     ::chmod(path.toLocal8Bit().constData(), 0666);
                                     ::chmod(directory.path().toLocal8Bit().constData(), 0555);
                                     return path;
                                   },
                                   false, true, ": Permission denied"},
                      FailedExport{"FolderThatIsAFile",
                                   [](const QTemporaryDir& directory) {
                                     return OldFile(directory) + QStringLiteral("/wave.out");
                                   },
                                   false, false, ": Not a directory"},
                      // A device or a pipe is not replaced by a regular file (nor, for a pipe,
                      // opened: it would wait for a reader).
                      FailedExport{"Pipe",
                                   [](const QTemporaryDir& directory) {
                                     const QString path =
                                         directory.filePath(QStringLiteral("pipe"));
                                     ::mkfifo(path.toLocal8Bit().constData(), 0644);
                                     return path;
                                   },
                                   false, false,
                                   ": it is not a regular file (a device, a pipe or a socket), "
                                   "so it is not replaced"}),
    [](const ::testing::TestParamInfo<FailedExport>& param) { return param.param.name; });

// The bundled simulator's RC run: halted at once, opened, resumed; the window grows to the
// run's end and then holds exactly what cxGet_Vec_Info gives.
TEST_F(WaveformTest, FollowsTheBundledSimulatorsBackgroundRun) {
  PressAttach(QStringLiteral(CORVEX_LIBRARY_PATH));
  ASSERT_EQ(AttachmentState(), "Attached");
  Press(form().Button6);   // Internal array
  Press(form().Button12);  // bg_run
  Press(form().Button13);  // bg_halt, long before the run's 300,001 points
  using binding::EntryPoint;
  auto running = [] { return binding::Call<EntryPoint::Corvex_running>().value_or(false); };
  ASSERT_FALSE(running());
  const char* current = binding::Call<EntryPoint::Corvex_CurPlot>().value_or(nullptr);
  ASSERT_NE(current, nullptr);
  const std::string plot = current;

  auto* window = OpenWaveformWindow(&form(), plot, "v(2)");
  windows_.emplace_back(window);
  EXPECT_EQ(window->ScaleName(), "time");
  const std::size_t halted = window->Points().Points();
  EXPECT_LT(halted, 300001u);

  Press(form().Button14);  // bg_resume
  auto libraryValues = [&](const std::string& vector) {
    std::string name = plot + "." + vector;
    const VectorData* data =
        binding::Call<EntryPoint::cxGet_Vec_Info>(name.data()).value_or(nullptr);
    return data != nullptr ? std::vector<double>(data->realData, data->realData + data->length)
                           : std::vector<double>();
  };
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !running() && window->Points().Points() == libraryValues("v(2)").size(); },
      kWaitMs * 5));
  EXPECT_EQ(window->Points().Points(), 300001u);
  EXPECT_GT(window->Points().Points(), halted);
  EXPECT_EQ(window->Points().Values(), libraryValues("v(2)"));
  EXPECT_EQ(window->Points().Scale(), libraryValues("time"));
  EXPECT_EQ(window->Message(), QString());
  EXPECT_EQ(window->Plot->xAxis->range().upper, 3.0);  // fitted to the whole run
}

// Right-clicks the control; the menu that pops up, or null.
QMenu* ContextMenuOf(QWidget* control) {
  const QPoint at(5, 5);
  QContextMenuEvent click(QContextMenuEvent::Mouse, at, control->mapToGlobal(at));
  QApplication::sendEvent(control, &click);
  return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// The menu's one action, after checking its caption; the menu is closed.
QAction* OnlyAction(QMenu* menu, const char* caption) {
  if (menu == nullptr) return nullptr;
  const QList<QAction*> actions = menu->actions();
  menu->close();
  if (actions.size() != 1 || actions[0]->text() != Text(caption)) return nullptr;
  return actions[0];
}

TEST_F(WaveformTest, TheVectorBoxsMenuPlotsTheSelectedVectorOfTheSelectedPlot) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(kTen, Times(10, 3.0));
  SetVector("tran1.i(v1)", kTen);
  // Before any plot or vector is listed there is nothing to plot.
  QAction* plot = OnlyAction(ContextMenuOf(form().ComboBox2->lineEdit()), "Plot");
  ASSERT_NE(plot, nullptr);
  EXPECT_FALSE(plot->isEnabled());

  form().ComboBox1->addItems({Text("tran1"), Text("const")});
  form().ComboBox1->setCurrentIndex(0);
  form().ComboBox2->addItems({Text("time"), Text("v(2)"), Text("i(v1)")});
  form().ComboBox2->setCurrentIndex(1);
  // On the box's text field and on the box itself alike.
  for (QWidget* control : {static_cast<QWidget*>(form().ComboBox2->lineEdit()),
                           static_cast<QWidget*>(form().ComboBox2)}) {
    plot = OnlyAction(ContextMenuOf(control), "Plot");
    ASSERT_NE(plot, nullptr);
    EXPECT_TRUE(plot->isEnabled());
    plot->trigger();
  }
  form().ComboBox2->setCurrentIndex(2);
  OnlyAction(ContextMenuOf(form().ComboBox2), "Plot")->trigger();

  QStringList titles;
  for (WaveformWindow* window : form().findChildren<WaveformWindow*>()) {
    titles.append(window->windowTitle());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->Points().Scale(), kTen);
  }
  titles.sort();
  EXPECT_EQ(titles, (QStringList{Text("Plot tran1.i(v1)"), Text("Plot tran1.v(2)"),
                                 Text("Plot tran1.v(2)")}));

  // Detached, it only says so.
  Press(form().Button5);
  const QStringList before = AppendedStderr();
  OnlyAction(ContextMenuOf(form().ComboBox2), "Plot")->trigger();
  EXPECT_EQ(AppendedStderr(), before + QStringList{Text("DError: corvex not attached")});
  EXPECT_EQ(form().findChildren<WaveformWindow*>().size(), 3);
}

TEST_F(WaveformTest, TheValueLabelsMenuPlotsTheMonitoredVectorOfThePlotBeingProduced) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  QAction* live = OnlyAction(ContextMenuOf(form().Label9), "Plot live");
  ASSERT_NE(live, nullptr);
  EXPECT_FALSE(live->isEnabled());  // nothing is monitored yet

  // A run on the library's thread describes plot tran2 and sends its first point.
  SetPlot(kTen, Times(10, 5.0));
  fx.set_vector("tran2.sweep", kTen.data(), 10);
  fx.set_vector("tran2.V(2)", kTen.data(), 10);
  fx.set_cur_plot("tran2");
  form().Edit3->setText(Text("v(2)"));
  const char* names[] = {"sweep", "V(2)", nullptr};
  ASSERT_TRUE(fx.add_init_data("thread", "tran2", names));
  const double values[] = {0.0, 1.0};
  const bool isScale[] = {true, false};
  ASSERT_TRUE(fx.add_data("thread", 0, 2, names, values, isScale));
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  form().DrainAllPostedTexts();
  ASSERT_EQ(form().Edit1->text(), Text("V(2)"));

  live = OnlyAction(ContextMenuOf(form().Label9), "Plot live");
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(live->isEnabled());
  live->trigger();
  const QList<WaveformWindow*> windows = form().findChildren<WaveformWindow*>();
  ASSERT_EQ(windows.size(), 1);
  EXPECT_EQ(windows[0]->windowTitle(), Text("Plot tran2.V(2)"));
  EXPECT_EQ(windows[0]->ScaleName(), "sweep");  // the scale the points mark
  EXPECT_EQ(windows[0]->Points().Points(), 10u);
}

}  // namespace
