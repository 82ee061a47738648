// The waveform window against the fixture library (scripted vectors, bad input) and the bundled
// simulator (a real background run).
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "fixture_harness.h"
#include "qcustomplot.h"
#include "test_files.h"
#include "window/waveform_measure.h"
#include "window/waveform_window.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// An upper limit and not a delay: qWaitFor returns as soon as its condition holds, so a passing
// test does not spend this time.
constexpr int kWaitMs = 60000;  // generous: the machine is shared

// Multiplies instead of adding up steps, so rounding errors do not pile up and a test can get the
// index back with lround(t / step).
std::vector<double> Times(int n, double step = 1e-6) {
  std::vector<double> t(n);
  for (int i = 0; i < n; ++i) t[i] = i * step;
  return t;
}

// A sine within -1 and 1 with a single raised sample at n / 3, which reaches at least 3. Drawing
// that thins out the points must still keep this one sample; for n = 5000 it is index 1666.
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
  // Windows go first, while the form and the fixture they read from still exist. The QPointer of a
  // window that has already been destroyed is null, and deleting null does nothing.
  void TearDown() override {
    for (QPointer<WaveformWindow>& window : windows_) delete window.data();
    FixtureWindowTest::TearDown();
  }

 public:
  // Sets a plot "tran1" whose scale "time" and vector "v(2)" the fixture answers.
  void SetPlot(const std::vector<double>& time, const std::vector<double>& values) {
    // The null ends the list. "time" has to come first, because a window opened without a scale
    // takes the plot's first listed vector for it.
    const char* names[] = {"time", "v(2)", nullptr};
    fx.set_all_vecs(names);
    SetVector("tran1.time", time);
    SetVector("tran1.v(2)", values);
  }
  // The name includes the plot, as in "tran1.time". Calling it again for the same name replaces
  // the values, which is how the tests make a vector grow or shrink between two reads.
  void SetVector(const char* name, const std::vector<double>& values) {
    fx.set_vector(name, values.data(), static_cast<int>(values.size()));
  }

 protected:
  // Enters the window in windows_ so that TearDown deletes it. A window made elsewhere, as by the
  // context menus, is not in that list and depends on its parent form for deletion.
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
  // This vector is missing from the list given by SetPlot, so the second window shows that a
  // vector is read by its name and need not be listed. Its constant 2.5 cannot be mistaken for the
  // wave.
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
  // Thinning is bounded by the width, not by the length of the vector: a plot 800 pixels wide may
  // draw at most 3202 points of the 5000.
  EXPECT_LE(first->Drawn().size(), 4u * first->Plot->width() + 2);
  bool peakDrawn = false;
  for (const waveform::DrawnPoint& p : first->Drawn()) {
    // Undoes Times: x is i * 1e-6, so rounding x / 1e-6 gives i. The exact comparison that follows
    // rules out averaged or interpolated points.
    const long i = std::lround(p.x / 1e-6);
    ASSERT_EQ(p.y, wave[i]) << i;
    peakDrawn = peakDrawn || p.y == wave[5000 / 3];
  }
  EXPECT_TRUE(peakDrawn);
  // The run ends at 4.999 ms, hence the unit in the label. The axis coordinates themselves stay in
  // seconds, as the next check on the upper end shows.
  EXPECT_EQ(first->Plot->xAxis->label(), Text("time [ms]"));
  EXPECT_EQ(first->Plot->xAxis->range().upper, time.back());

  // Closing one leaves the other.
  first->close();
  QApplication::processEvents();
  // A deferred deletion waits for control to return to an event loop, and the test body has none
  // to return to, so these events are sent by hand.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(second->isVisible());
}

TEST_F(WaveformTest, GrowsWithTheRunTakingOnlyTheNewValues) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  const std::vector<double> time = Times(1000), wave = Wave(1000);
  // Set before the window opens, so that it finds a run in progress and goes on reading on its
  // own; the waits below never call Refresh.
  fx.set_running(true);
  SetPlot({time.begin(), time.begin() + 100}, {wave.begin(), wave.begin() + 100});
  WaveformWindow* window = Open();
  ASSERT_EQ(window->Points().Points(), 100u);

  // The scale runs ahead of the vector, as it may when both are read during a run.
  SetVector("tran1.time", {time.begin(), time.begin() + 700});
  SetVector("tran1.v(2)", {wave.begin(), wave.begin() + 600});
  // Points() counts complete pairs, so 700 scale values and 600 vector values make 600. The 100
  // surplus scale values are kept for the time when the vector catches up.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->Points().Points() == 600; }, kWaitMs));
  EXPECT_EQ(window->Points().Scale().size(), 700u);
  // The view follows the growth until the user zooms.
  EXPECT_EQ(window->Plot->xAxis->range().upper, time[599]);

  // After the run: one last read, then none.
  SetPlot(time, wave);
  // Cleared after the full vectors are in place. The other way round, the window could make its
  // last read while the fixture still held 600 values and never reach 1000.
  fx.set_running(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->Points().Points() == 1000; }, kWaitMs));
  EXPECT_EQ(window->Points().Values(), wave);
  const int reads = fx.count_calls("cxGet_Vec_Info");
  window->Refresh();
  window->Refresh();
  // Both calls to Refresh leave the count of reads unchanged. Following() is nevertheless still
  // true: the end of a run is not a loss of the vector, unlike the cases in which it turns false.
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
  // Reporting a run that never ends makes every Refresh read again, so the test controls the
  // number of reads.
  bool Running() override { return true; }
  std::optional<std::string> FirstVectorName(const std::string&) override { return "time"; }
  waveform::VectorReading Read(
      const std::string&, std::size_t from,
      const std::function<void(const double*, std::size_t)>& take) override {
    // Noted before looking for new values, so a read that finds none is recorded too. Vector and
    // scale share this list and the same values, since the name is ignored.
    starts.push_back(from);
    if (values.size() > from) {
      take(values.data() + from, values.size() - from);
      handedOver += values.size() - from;
    }
    // The length is that of the whole vector, not of the part just handed over: a read from 3 of 5
    // values passes on 2 and reports 5.
    return {waveform::ReadStatus::Values, static_cast<long>(values.size())};
  }
};

TEST(WaveformSource, EachRefreshAsksOnlyForTheValuesAfterThoseHeld) {
  // Declared before the window, which reads from it, and so destroyed after it.
  CountingSource source;
  source.values = {1, 2, 3};
  WaveformWindow window(source, "p", "v", "");
  source.values = {1, 2, 3, 4, 5};
  window.Refresh();
  window.Refresh();
  // Opening reads from 0, the first Refresh from 3 and takes two values, the second from 5 and
  // takes none.
  EXPECT_EQ(source.starts, (std::vector<std::size_t>{0, 0, 3, 3, 5, 5}));  // vector, then scale
  // Two vectors of 3 and then 2 new values: 2 * (3 + 2) = 10. Reading everything afresh each time
  // would have handed over 2 * (3 + 5 + 5) = 26.
  EXPECT_EQ(source.handedOver, 10u);
  EXPECT_EQ(window.Points().Values(), (std::vector<double>{1, 2, 3, 4, 5}));
}

struct BadInput {
  const char* name;
  std::function<void(WaveformTest&)> before;  // before the window opens
  // Null when the fault is there from the start; the test then judges the window as it opened,
  // without a further Refresh.
  std::function<void(WaveformTest&)> after;   // after it has read once, while the run is on
  const char* message;                        // a part of what the window says
  std::size_t points;                         // points it then holds
  // False once something the window had been reading is lost: the vector shrinks or goes, the
  // scale goes, or the library is detached. The points read so far then stay. It remains true when
  // the values were merely absent or odd at opening.
  bool following;
  // True when no scale could be read at opening, so the points are set against their numbers. A
  // scale lost later does not switch an open window over to this.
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

// Used as times and as values alike; its ten points are the 10 that most cases expect the window
// to hold.
const std::vector<double> kTen = Times(10);

INSTANTIATE_TEST_SUITE_P(
    Waveform, WaveformBadInputTest,
    ::testing::Values(
        BadInput{"NoSuchVector",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   // A length of -1 withdraws the name from the fixture, which then has no such
                   // vector. That differs from an empty vector, for which the message is "has no
                   // values yet".
                   test.fx.set_vector("tran1.v(2)", nullptr, -1);
                 },
                 nullptr, "The library has no vector tran1.v(2).", 0, true, false},
        BadInput{"NoValuesYet", [](WaveformTest& test) { test.SetPlot({}, {}); }, nullptr,
                 "The vector tran1.v(2) has no values yet.", 0, true, false},
        BadInput{"NegativeLength",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   // Withdrawn first, because the record set on the next line answers just for
                   // names that have no vector of their own.
                   test.fx.set_vector("tran1.v(2)", nullptr, -1);
                   test.fx.set_vec_info(true, -3);  // any other name: a record of length -3
                 },
                 nullptr, "(the library gives a length of -3)", 0, true, false},
        BadInput{"NullValues",
                 [](WaveformTest& test) {
                   test.SetPlot(kTen, kTen);
                   // Null data with a positive length: the vector exists and claims 10 values, yet
                   // there is nothing to read. The length alone must not lead the window to read
                   // them.
                   test.fx.set_vector("tran1.v(2)", nullptr, 10);
                 },
                 nullptr, "has 10 values, but no real values to show", 0, true, false},
        BadInput{"NaNAndInfinity",
                 [](WaveformTest& test) {
                   // The odd values stand at indices 2, 4 and 6, which gives the 3 in the message.
                   // They still count as points, so the window holds 10.
                   test.SetPlot(kTen, {0, 1, kNaN, 3, kInf, 5, -kInf, 7, 8, 9});
                 },
                 nullptr, "3 of the 10 points have a NaN or infinite value", 10, true, false},
        BadInput{"LengthShrinks", [](WaveformTest& test) { test.SetPlot(kTen, kTen); },
                 [](WaveformTest& test) {
                   // A running vector should only grow, so a shorter one is taken for a different
                   // vector under the old name. The ten points already read are kept, not cut to
                   // three.
                   test.SetVector("tran1.v(2)", {1, 2, 3});
                 },
                 "shrank from 10 to 3 values (its plot was destroyed)", 10, false, false},
        BadInput{"VectorGone", [](WaveformTest& test) { test.SetPlot(kTen, kTen); },
                 [](WaveformTest& test) { test.fx.set_vector("tran1.v(2)", nullptr, -1); },
                 "The vector tran1.v(2) is gone", 10, false, false},
        BadInput{"ScaleGone", [](WaveformTest& test) { test.SetPlot(kTen, kTen); },
                 [](WaveformTest& test) {
                   // The vector grows to 12 as its scale disappears, so there are two new values
                   // with nothing to set them against; the window stays at 10 points.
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
                   // Taking the scale needs the first name alone, here item0. The fixture has no
                   // values under that name, so the window falls back to point numbers.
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
  // The values begin at 5, so a scale of 0 to 9 cannot be the values taken by mistake.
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
  // Missing from the plot's list, so the window can know this name just from its opener. The step
  // of 2.0 sets it apart from "time".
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
  // An angle of 120 is one notch of an ordinary wheel, turned away from the user, which zooms in
  // here. With the pointer at the centre both ends of the range move inwards.
  QWheelEvent wheel(centre, plot->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(plot, &wheel);
  plot->replot();
  const QCPRange wheeled = plot->xAxis->range();
  EXPECT_LT(wheeled.size(), full.size());
  EXPECT_GT(wheeled.lower, full.lower);
  // The margin is two sample steps: full.size() / n is about 0.2 s / 200000 = 1 µs. That leaves
  // room for the one neighbour outside the view that lets the line run on to the edge.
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
  // Converted before the drag, because the zoom changes the axis and the same pixels would then
  // mean other times.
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
  // Dragging left by a tenth of the width moves the range up by a tenth of its size. The tolerance
  // of 1 % allows for area.width() / 10 being cut to whole pixels; the next check makes sure that
  // the drag did not zoom.
  EXPECT_NEAR(plot->xAxis->range().lower - before.lower, before.size() / 10, before.size() * 1e-2);
  EXPECT_NEAR(plot->xAxis->range().size(), before.size(), before.size() * 1e-9);

  // Fit all shows everything again.
  window->FitButton->click();
  // Compared exactly: fitting takes the range from the data again, whereas undoing the zooms step
  // by step could leave rounding errors.
  EXPECT_EQ(plot->xAxis->range().lower, full.lower);
  EXPECT_EQ(plot->xAxis->range().upper, full.upper);

  // The cursor reads out the point nearest to the pointer.
  const QPoint at(area.left() + area.width() / 3, area.center().y());
  QTest::mouseMove(plot, at);
  // The samples are 1 µs apart starting at 0, so the time under the pointer divided by 1e-6 and
  // rounded is the index of the nearest one.
  const long i = std::lround(plot->xAxis->pixelToCoord(at.x()) / 1e-6);
  // The expected text goes through the formatting functions of the waveform code, so this checks
  // which point was chosen and how the line is put together, not how a number is written.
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
  // A default-constructed QLocale is a copy of the current default, kept here to be restored after
  // the export.
  const QLocale previous;
  QLocale::setDefault(QLocale(QLocale::German));  // a comma locale writes points all the same
  dialogs.AnswerNextFile(csv);
  window->CsvButton->click();
  QLocale::setDefault(previous);
  QFile file(csv);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Numbers take the shorter of plain and exponent form, and the plain one when both are equally
  // long: 5e-04 beats 0.0005, while 0.001 ties with 1e-03. The NaN is written out, so no row is
  // lost.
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
  // No answer was queued for this last dialog, which counts as Cancel. The one box is still that
  // of the failed write above.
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
  QString path = directory.filePath(QStringLiteral("wave.out"));
  QFile file(path);
  if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(100, 'o'));
  return path;
}

TEST_P(FailedExportTest, KeepsWhatWasThereAndNamesTheReason) {
  CX_SKIP_WITHOUT_POSIX_FILES();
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
                                     QString path = OldFile(directory);
                                     ::chmod(path.toLocal8Bit().constData(), 0444);
                                     ::chmod(directory.path().toLocal8Bit().constData(), 0777);
                                     return path;
                                   },
                                   false, true, ": Permission denied"},
                      FailedExport{"ReadOnlyFolder",
                                   [](const QTemporaryDir& directory) {
                                     QString path = OldFile(directory);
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
                                     QString path = directory.filePath(QStringLiteral("pipe"));
                                     ::mkfifo(path.toLocal8Bit().constData(), 0644);
                                     return path;
                                   },
                                   false, false,
                                   ": it is not a regular file (a device, a pipe or a socket), "
                                   "so it is not replaced"}),
    [](const ::testing::TestParamInfo<FailedExport>& param) { return param.param.name; });

// With CX_SCREENSHOT_DIR set, saves the window there under `name` at the README's size, the
// pointer over time x for the readout, the measurements up to date.
void SaveScreenshot(WaveformWindow& window, double x, const char* name) {
  const QString shots = qEnvironmentVariable("CX_SCREENSHOT_DIR");
  if (shots.isEmpty()) return;
  window.resize(760, 480);
  window.show();
  QApplication::processEvents();
  window.Plot->replot();
  const QPoint at(static_cast<int>(window.Plot->xAxis->coordToPixel(x)),
                  window.Plot->axisRect()->center().y());
  QMouseEvent move(QEvent::MouseMove, at, window.Plot->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(window.Plot, &move);
  window.MeasurementText();  // as they stand a moment after the run's end
  QApplication::processEvents();
  window.grab().save(shots + QLatin1Char('/') + QString::fromLatin1(name));
}

// The bundled simulator's RC run: halted at once, opened, resumed; the window grows to the
// run's end and then holds exactly what cxGet_Vec_Info gives.
TEST_F(WaveformTest, FollowsTheBundledSimulatorsBackgroundRun) {
  if (QStringLiteral(CORVEX_LIBRARY_PATH).isEmpty()) GTEST_SKIP() << "no bundled simulator built";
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
  SaveScreenshot(*window, 1.2, "screenshot-waveform-rc.png");
}

// The bundled simulator's run of examples/diode_clipper.cir, its control section left out (it
// would unload the library): the output follows the 5 V sine only up to the diodes' forward
// voltage either way. With CX_SCREENSHOT_DIR set, the window is also saved there as the
// README's picture.
TEST_F(WaveformTest, DrawsTheDiodeClippersOutputHeldWithinItsDiodesVoltage) {
  PressAttach(QStringLiteral(CORVEX_LIBRARY_PATH));
  ASSERT_EQ(AttachmentState(), "Attached");
  QFile example(QStringLiteral(CX_EXAMPLES_DIR "/diode_clipper.cir"));
  ASSERT_TRUE(example.open(QIODevice::ReadOnly));
  QByteArray circuit;
  bool control = false;
  for (const QByteArray& line : example.readAll().split('\n')) {
    const QByteArray card = line.trimmed().toLower();
    if (card.startsWith(".control")) control = true;
    if (!control) circuit += line + '\n';
    if (card.startsWith(".endc")) control = false;
  }
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString path = directory.filePath(QStringLiteral("clipper.cir"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(circuit);
  file.close();
  using binding::EntryPoint;
  for (const QString& command : {QStringLiteral("source ") + path, QStringLiteral("run")}) {
    std::string line = command.toStdString();
    ASSERT_EQ(binding::Call<EntryPoint::Corvex_Command>(line.data()).value_or(1), 0) << line;
  }
  const char* plot = binding::Call<EntryPoint::Corvex_CurPlot>().value_or(nullptr);
  ASSERT_NE(plot, nullptr);
  auto* window = OpenWaveformWindow(&form(), plot, "v(out)");
  windows_.emplace_back(window);
  std::string name = std::string(plot) + ".v(out)";
  const VectorData* data = binding::Call<EntryPoint::cxGet_Vec_Info>(name.data()).value_or(nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(window->Points().Points(), static_cast<std::size_t>(data->length));
  EXPECT_EQ(window->Message(), QString());
  const waveform::Bounds& b = window->Points().FiniteBounds();
  ASSERT_TRUE(b.valid);
  EXPECT_NEAR(b.xMax, 2.25e-3, 1e-9);
  EXPECT_GT(b.yMax, 0.5);
  EXPECT_LT(b.yMax, 0.9);
  EXPECT_LT(b.yMin, -0.5);
  EXPECT_GT(b.yMin, -0.9);
  SaveScreenshot(*window, 0.9e-3, "screenshot-waveform-diode.png");
}

// Right-clicks the control; the menu that pops up, or null.
QMenu* ContextMenuOf(QWidget* control) {
  const QPoint at(5, 5);
  QContextMenuEvent click(QContextMenuEvent::Mouse, at, control->mapToGlobal(at));
  // sendEvent returns after the event has been handled, so the menu is already up when the next
  // line looks for it. This relies on the menu being shown without waiting for a choice.
  QApplication::sendEvent(control, &click);
  return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// The menu's one action, after checking its caption; the menu is closed.
QAction* OnlyAction(QMenu* menu, const char* caption) {
  if (menu == nullptr) return nullptr;
  const QList<QAction*> actions = menu->actions();
  menu->close();
  // A different caption or number of actions gives null too, so the callers' check for null covers
  // both.
  if (actions.size() != 1 || actions[0]->text() != Text(caption)) return nullptr;
  return actions[0];
}

// The vector box's menu: "Plot", then the submenu "Add to plot"; its "Plot" action, or null
// when the menu holds anything else. The menu is closed.
QAction* BoxPlotAction(QMenu* menu, QMenu** addTo = nullptr) {
  if (menu == nullptr) return nullptr;
  const QList<QAction*> actions = menu->actions();
  menu->close();
  if (actions.size() != 2 || actions[0]->text() != Text("Plot") ||
      actions[1]->text() != Text("Add to plot") || actions[1]->menu() == nullptr) {
    return nullptr;
  }
  if (addTo != nullptr) *addTo = actions[1]->menu();
  return actions[0];
}

TEST_F(WaveformTest, TheVectorBoxsMenuPlotsTheSelectedVectorOfTheSelectedPlot) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(kTen, Times(10, 3.0));
  SetVector("tran1.i(v1)", kTen);
  // Before any plot or vector is listed there is nothing to plot.
  QAction* plot = BoxPlotAction(ContextMenuOf(form().ComboBox2->lineEdit()));
  ASSERT_NE(plot, nullptr);
  EXPECT_FALSE(plot->isEnabled());

  form().ComboBox1->addItems({Text("tran1"), Text("const")});
  form().ComboBox1->setCurrentIndex(0);
  form().ComboBox2->addItems({Text("time"), Text("v(2)"), Text("i(v1)")});
  form().ComboBox2->setCurrentIndex(1);
  // On the box's text field and on the box itself alike.
  for (QWidget* control : {static_cast<QWidget*>(form().ComboBox2->lineEdit()),
                           static_cast<QWidget*>(form().ComboBox2)}) {
    plot = BoxPlotAction(ContextMenuOf(control));
    ASSERT_NE(plot, nullptr);
    EXPECT_TRUE(plot->isEnabled());
    plot->trigger();
  }
  form().ComboBox2->setCurrentIndex(2);
  BoxPlotAction(ContextMenuOf(form().ComboBox2))->trigger();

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
  BoxPlotAction(ContextMenuOf(form().ComboBox2))->trigger();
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
  // The menu can offer the vector once the window has taken in what the thread posted, so the
  // drain comes before the next right-click.
  form().DrainAllPostedTexts();
  // The plot's spelling replaces the v(2) that was typed, and the title expected below uses it as
  // well.
  ASSERT_EQ(form().Edit1->text(), Text("V(2)"));

  live = OnlyAction(ContextMenuOf(form().Label9), "Plot live");
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(live->isEnabled());
  live->trigger();
  const QList<WaveformWindow*> windows = form().findChildren<WaveformWindow*>();
  ASSERT_EQ(windows.size(), 1);
  EXPECT_EQ(windows[0]->windowTitle(), Text("Plot tran2.V(2)"));
  EXPECT_EQ(windows[0]->ScaleName(), "sweep");  // the scale the points mark
  // The run sent a single point, yet ten are held: the window reads the vector from the library
  // and does not collect the points as they are sent.
  EXPECT_EQ(windows[0]->Points().Points(), 10u);
}

// ---- Several traces, runs compared, cursors and measurements --------------------------------

// Two runs: tran1 with v(2) = t^2 on whole milliseconds, tran2 with a ramp on its own, coarser
// times.
class TracesTest : public WaveformTest {
 protected:
  void SetUp() override {
    WaveformTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(AttachFixture());
    SetPlot(kMs, {0, 1, 4, 9, 16});
    SetVector("tran1.i(v1)", {0, -1e-3, -2e-3, -3e-3, -4e-3});
    SetVector("tran2.time", {0, 2e-3, 4e-3});
    SetVector("tran2.v(2)", {1, 3, 5});
  }
  // tran1.v(2), then tran2.v(2) and their difference.
  WaveformWindow* OpenTwoRuns() {
    WaveformWindow* window = Open();
    EXPECT_EQ(window->AddTrace("tran2", "v(2)"), 1);
    EXPECT_EQ(window->AddDifference(0, 1), 2);
    window->Plot->replot();
    return window;
  }
  const std::vector<double> kMs{0, 1e-3, 2e-3, 3e-3, 4e-3};
};

TEST_F(TracesTest, TheVectorBoxAddsToTheWindowTheUserChooses) {
  form().ComboBox1->addItems({Text("tran1"), Text("tran2")});
  form().ComboBox2->addItems({Text("time"), Text("v(2)"), Text("i(v1)")});
  form().ComboBox2->setCurrentIndex(1);
  // No window open: nothing to add to.
  QMenu* addTo = nullptr;
  ASSERT_NE(BoxPlotAction(ContextMenuOf(form().ComboBox2), &addTo), nullptr);
  EXPECT_FALSE(addTo->isEnabled());

  WaveformWindow* first = Open();
  WaveformWindow* second = Open("i(v1)");
  form().ComboBox1->setCurrentIndex(1);  // tran2.v(2)
  ASSERT_NE(BoxPlotAction(ContextMenuOf(form().ComboBox2), &addTo), nullptr);
  ASSERT_TRUE(addTo->isEnabled());
  QStringList titles;
  for (QAction* action : addTo->actions()) titles.append(action->text());
  titles.sort();
  EXPECT_EQ(titles, (QStringList{Text("Plot tran1.i(v1)"), Text("Plot tran1.v(2)")}));
  for (QAction* action : addTo->actions()) {
    if (action->text() == Text("Plot tran1.i(v1)")) action->trigger();
  }
  EXPECT_EQ(first->TraceCount(), 1);
  ASSERT_EQ(second->TraceCount(), 2);
  EXPECT_EQ(second->TracePoints(1).Values(), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(second->TracePoints(1).Scale(), (std::vector<double>{0, 2e-3, 4e-3}));
  EXPECT_EQ(second->windowTitle(), Text("Plot tran1.i(v1), tran2.v(2)"));

  // A window left over from a detach is not offered.
  Press(form().Button5);
  second->Refresh();
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  SetPlot(kMs, kMs);
  first->Refresh();
  ASSERT_NE(BoxPlotAction(ContextMenuOf(form().ComboBox2), &addTo), nullptr);
  EXPECT_FALSE(addTo->isEnabled());
  EXPECT_TRUE(addTo->actions().isEmpty());
  EXPECT_EQ(first->AddTrace("tran1", "v(2)"), -1);
}

// The vectors of one plot draw against one copy of its scale, read once; another plot's scale
// and the point numbers of a plot without a scale are copies of their own. A difference draws
// against its first trace's scale.
TEST_F(TracesTest, TheVectorsOfOnePlotShareOneCopyOfItsScale) {
  WaveformWindow* window = OpenTwoRuns();  // tran1.v(2), tran2.v(2), their difference
  ASSERT_EQ(window->AddTrace("tran1", "i(v1)"), 3);
  SetVector("nos.v(2)", {7, 8});
  SetVector("nos.i(v1)", {1, 2, 3});
  ASSERT_EQ(window->AddTrace("nos", "v(2)", "nothing"), 4);
  ASSERT_EQ(window->AddTrace("nos", "i(v1)", "nothing"), 5);
  auto scaleOf = [&](int k) { return window->TracePoints(k).SharedScale().get(); };
  EXPECT_EQ(scaleOf(3), scaleOf(0));
  EXPECT_NE(scaleOf(1), scaleOf(0));
  EXPECT_EQ(scaleOf(2), scaleOf(0));
  EXPECT_EQ(window->TracePoints(3).Values(), (std::vector<double>{0, -1e-3, -2e-3, -3e-3, -4e-3}));
  EXPECT_EQ(window->TracePoints(3).Scale(), kMs);
  EXPECT_EQ(scaleOf(5), scaleOf(4));
  EXPECT_NE(scaleOf(4), scaleOf(0));
  EXPECT_EQ(window->TracePoints(4).Points(), 2u);
  EXPECT_EQ(window->TracePoints(5).Points(), 3u);
  EXPECT_EQ(window->TracePoints(5).Scale(), (std::vector<double>{0, 1, 2}));

  // Grown through one trace's read, the scale is taken in by the others.
  SetVector("tran1.time", {0, 1e-3, 2e-3, 3e-3, 4e-3, 5e-3, 6e-3});
  SetVector("tran1.v(2)", {0, 1, 4, 9, 16, 25, 36});
  SetVector("tran1.i(v1)", {0, -1e-3, -2e-3, -3e-3, -4e-3, -5e-3, -6e-3});
  fx.set_running(true);
  window->Refresh();
  fx.set_running(false);
  EXPECT_EQ(window->TracePoints(0).Points(), 7u);
  EXPECT_EQ(window->TracePoints(3).Points(), 7u);
  EXPECT_EQ(window->TracePoints(2).Points(), 7u);
  EXPECT_EQ(window->TracePoints(3).Scale().size(), 7u);
}

TEST_F(TracesTest, AVectorsNameDroppedOntoTheWindowIsAddedToIt) {
  WaveformWindow* window = Open();
  auto drop = [&](QMimeData* data) {
    const QPoint at = window->Plot->geometry().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    const bool accepted = enter.isAccepted();
    if (accepted) {
      QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(window, &dropped);
    }
    delete data;
    return accepted;
  };
  auto* text = new QMimeData;
  text->setText(Text("tran2.v(2)"));
  EXPECT_FALSE(drop(text));  // plain text names no plot
  EXPECT_EQ(window->TraceCount(), 1);
  EXPECT_TRUE(drop(waveform::VectorMimeData("tran2", "v(2)")));
  ASSERT_EQ(window->TraceCount(), 2);
  EXPECT_EQ(window->TracePoints(1).Values(), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(window->TraceLabel(1), "tran2.v(2)");
}

// What a drag of the vector box's text carries, started by a press on the text and a move:
// nothing when no drag starts. The offscreen platform ends a drag at once, and the drag
// object lives on until events are processed, so it is read right after the move; were the
// drag to wait for a release, a timer reads it and ends it with Esc.
std::optional<std::pair<QByteArray, QString>> DragFrom(QLineEdit* edit, QPoint at) {
  std::optional<std::pair<QByteArray, QString>> carried;
  auto read = [&] {
    const QDrag* drag = edit->findChild<QDrag*>();
    if (carried || drag == nullptr || drag->mimeData() == nullptr) return;
    carried.emplace(drag->mimeData()->data(QString::fromLatin1(waveform::kVectorMimeType)),
                    drag->mimeData()->text());
  };
  QTimer guard;
  guard.setSingleShot(true);
  guard.setInterval(200);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    read();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(edit, &escape);
  });
  guard.start();
  const QPoint to = at + QPoint(QApplication::startDragDistance() + 20, 0);
  QMouseEvent press(QEvent::MouseButtonPress, at, edit->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(edit, &press);
  QMouseEvent move(QEvent::MouseMove, to, edit->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(edit, &move);
  read();
  guard.stop();
  QMouseEvent release(QEvent::MouseButtonRelease, to, edit->mapToGlobal(to), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(edit, &release);
  for (QDrag* drag : edit->findChildren<QDrag*>()) delete drag;
  return carried;
}

// Dragging the selected text of the vector box carries the plot and the vector selected in the
// two boxes; dropped onto a window, that vector is added there. Without a selection, or with a
// press outside it, no drag starts.
TEST_F(TracesTest, DraggingTheSelectedVectorNameOntoAWindowAddsIt) {
  WaveformWindow* window = Open();
  form().ComboBox1->addItems({Text("tran1"), Text("tran2")});
  form().ComboBox1->setCurrentIndex(1);
  form().ComboBox2->addItems({Text("time"), Text("v(2)")});
  form().ComboBox2->setCurrentIndex(1);
  QLineEdit* edit = form().ComboBox2->lineEdit();
  ASSERT_NE(edit, nullptr);
  // Halfway along the text, whose field starts at the left.
  const QPoint onText(edit->fontMetrics().horizontalAdvance(edit->text()) / 2 + 4,
                      edit->height() / 2);

  edit->deselect();
  EXPECT_FALSE(DragFrom(edit, onText)) << "no text selected";
  edit->setSelection(0, 1);
  EXPECT_FALSE(DragFrom(edit, QPoint(edit->width() - 2, onText.y()))) << "a press past it";

  edit->selectAll();
  const auto carried = DragFrom(edit, onText);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->first, QByteArray("tran2\nv(2)"));
  EXPECT_EQ(carried->second, Text("tran2.v(2)"));
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(waveform::kVectorMimeType), carried->first);
  data->setText(carried->second);
  const QPoint at = window->Plot->geometry().center();
  QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &dropped);
  delete data;
  ASSERT_EQ(window->TraceCount(), 2);
  EXPECT_EQ(window->TraceLabel(1), "tran2.v(2)");
  EXPECT_EQ(window->TracePoints(1).Values(), (std::vector<double>{1, 3, 5}));
}

TEST_F(TracesTest, EachTraceHasItsColourLegendAndAxisAndCanBeHiddenOrRemoved) {
  WaveformWindow* window = OpenTwoRuns();
  ASSERT_EQ(window->TraceCount(), 3);
  QCustomPlot* plot = window->Plot;
  EXPECT_EQ(plot->graphCount(), 3);
  EXPECT_TRUE(plot->legend->visible());
  EXPECT_EQ(plot->legend->itemCount(), 3);
  EXPECT_TRUE(window->TraceList->isVisible());
  QSet<QRgb> colours;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(window->TraceGraph(i)->pen().color(), window->TraceColour(i));
    EXPECT_EQ(window->TraceList->item(i)->text(), window->LegendText(i));
    colours.insert(window->TraceColour(i).rgb());
  }
  EXPECT_EQ(colours.size(), 3);
  // From two plots, the traces are named with their plots.
  EXPECT_EQ(window->LegendText(0), Text("tran1.v(2)"));
  EXPECT_EQ(window->LegendText(2), Text("tran1.v(2) - tran2.v(2): largest 11 at time = 4 ms"));

  window->SetTraceColour(1, QColor(0, 160, 170));
  EXPECT_EQ(window->TraceGraph(1)->pen().color(), QColor(0, 160, 170));

  // Hidden: not drawn, not in the legend, not measured nor exported; unticking does the same.
  window->TraceList->item(1)->setCheckState(Qt::Unchecked);
  plot->replot();
  EXPECT_FALSE(window->TraceVisible(1));
  EXPECT_FALSE(window->TraceGraph(1)->visible());
  EXPECT_EQ(plot->legend->itemCount(), 2);
  EXPECT_TRUE(window->TraceDrawn(1).empty());
  EXPECT_FALSE(window->MeasurementText().contains(Text("\ntran2.v(2):")));
  window->SetTraceVisible(1, true);
  EXPECT_TRUE(window->MeasurementText().contains(Text("\ntran2.v(2):")));

  // The current on an axis of its own, fitted to its values alone.
  EXPECT_EQ(window->AddTrace("tran1", "i(v1)"), 3);
  window->SetTraceOnSecondAxis(3, true);
  plot->replot();
  EXPECT_EQ(window->TraceGraph(3)->valueAxis(), plot->yAxis2);
  EXPECT_TRUE(plot->yAxis2->visible());
  EXPECT_LT(plot->yAxis2->range().lower, -4e-3);
  EXPECT_GT(plot->yAxis2->range().upper, 0.0);
  EXPECT_LT(plot->yAxis2->range().size(), 1e-2);
  EXPECT_GT(plot->yAxis->range().upper, 16.0);  // the voltages' axis keeps theirs
  EXPECT_EQ(plot->yAxis2->label(), Text("tran1.i(v1)"));

  // Removing a trace takes the differences made from it along.
  window->RemoveTrace(1);
  EXPECT_EQ(window->TraceCount(), 2);
  EXPECT_EQ(plot->graphCount(), 2);
  EXPECT_EQ(window->TraceLabel(1), "i(v1)");  // one plot left: plain names
  window->RemoveTrace(1);
  window->RemoveTrace(0);  // the last one stays
  EXPECT_EQ(window->TraceCount(), 1);
  EXPECT_FALSE(plot->legend->visible());
  EXPECT_FALSE(window->TraceList->isVisible());
}

TEST_F(TracesTest, CursorsSnapToPointsStepByKeyAndReadOutEveryTrace) {
  WaveformWindow* window = OpenTwoRuns();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QCustomPlot* plot = window->Plot;
  // A click near 1.2 ms sets A at the point at 1 ms; Shift+click near 2.8 ms sets B at 3 ms.
  const int y = plot->axisRect()->rect().center().y();
  QTest::mouseClick(plot, Qt::LeftButton, Qt::NoModifier,
                    QPoint(static_cast<int>(plot->xAxis->coordToPixel(1.2e-3)), y));
  QTest::mouseClick(plot, Qt::LeftButton, Qt::ShiftModifier,
                    QPoint(static_cast<int>(plot->xAxis->coordToPixel(2.8e-3)), y));
  ASSERT_EQ(window->CursorTime(WaveformWindow::Cursor::A), std::optional<double>(1e-3));
  ASSERT_EQ(window->CursorTime(WaveformWindow::Cursor::B), std::optional<double>(3e-3));
  EXPECT_EQ(window->CursorReadout(),
            Text("A: time = 1 ms    B: time = 3 ms    B - A = 2 ms    1/(B - A) = 500 Hz\n"
                 "tran1.v(2):    A 1    B 9    B - A 8\n"
                 "tran2.v(2):    A 2    B 4    B - A 2\n"
                 "tran1.v(2) - tran2.v(2):    A -1    B 5    B - A 6"));
  EXPECT_EQ(
      window->MeasurementText(),
      Text("Between the cursors, time = 1 ms to 3 ms:\n"
           "tran1.v(2):    min 1    max 9    p-p 8    mean 4.5    RMS 5.06623    "
           "integral 0.009    (3 points)\n"
           "tran2.v(2):    min 3    max 3    p-p 0    mean 3    RMS 3    integral 0    "
           "(1 point)\n"
           "tran1.v(2) - tran2.v(2):    min -1    max 5    p-p 6    mean 1.5    RMS 2.3094    "
           "integral 0.003    (3 points)"));

  // The arrow keys move the last cursor set from point to point of the cursor trace.
  QTest::keyClick(plot, Qt::Key_Right);
  EXPECT_EQ(window->CursorTime(WaveformWindow::Cursor::B), std::optional<double>(4e-3));
  QTest::keyClick(plot, Qt::Key_Right);  // the last point: it stays
  EXPECT_EQ(window->CursorTime(WaveformWindow::Cursor::B), std::optional<double>(4e-3));
  // On tran2's coarser points, the cursors move to its nearest ones and step over those.
  window->SetCursorTrace(1);
  EXPECT_EQ(window->CursorTime(WaveformWindow::Cursor::A), std::optional<double>(0.0));
  QTest::keyClick(plot, Qt::Key_Left);
  EXPECT_EQ(window->CursorTime(WaveformWindow::Cursor::B), std::optional<double>(2e-3));
  // The A key sets A at the pointer.
  QTest::mouseMove(plot, QPoint(static_cast<int>(plot->xAxis->coordToPixel(3.5e-3)), y));
  QTest::keyClick(plot, Qt::Key_A);
  EXPECT_EQ(window->CursorTime(WaveformWindow::Cursor::A), std::optional<double>(4e-3));
  // Escape clears both; the measurements are then over the view.
  QTest::keyClick(plot, Qt::Key_Escape);
  EXPECT_FALSE(window->CursorTime(WaveformWindow::Cursor::A).has_value());
  EXPECT_FALSE(window->CursorTime(WaveformWindow::Cursor::B).has_value());
  EXPECT_EQ(window->CursorReadout(), QString());
  EXPECT_TRUE(window->MeasurementText().startsWith(Text("Over the view, time = 0 s to 4 ms:\n")))
      << window->MeasurementText().toStdString();

  // A double click (a click, then the double click) fits the view and leaves the cursors as
  // they were.
  window->PlaceCursor(WaveformWindow::Cursor::A, 1e-3);
  const QPoint at(static_cast<int>(plot->xAxis->coordToPixel(3.9e-3)), y);
  QTest::mouseClick(plot, Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_EQ(window->CursorTime(WaveformWindow::Cursor::A), std::optional<double>(4e-3));
  plot->xAxis->setRange(1e-3, 2e-3);
  QTest::mouseDClick(plot, Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(window->CursorTime(WaveformWindow::Cursor::A), std::optional<double>(0.0));
  EXPECT_EQ(plot->xAxis->range().upper, 4e-3);  // fitted
}

TEST_F(TracesTest, LogarithmicAxesLeaveOutWhatIsNotPositiveAndSaySo) {
  WaveformWindow* window = Open();
  window->AddTrace("tran2", "v(2)");
  window->LogValueBox->click();
  window->Plot->replot();
  EXPECT_EQ(window->Plot->yAxis->scaleType(), QCPAxis::stLogarithmic);
  EXPECT_TRUE(window->Message().contains(
      Text("tran1.v(2): 1 of the 5 points have a value that is not above 0: the logarithmic "
           "value axis leaves them out.")))
      << window->Message().toStdString();
  EXPECT_FALSE(window->Message().contains(Text("tran2.v(2): ")));
  EXPECT_EQ(window->Plot->yAxis->range().lower > 0, true);
  EXPECT_LE(window->Plot->yAxis->range().lower, 1.0);
  for (const waveform::DrawnPoint& p : window->TraceDrawn(0)) {
    EXPECT_TRUE(std::isnan(p.y) || p.y > 0) << p.y;
  }
  window->LogTimeBox->click();
  window->Plot->replot();
  EXPECT_EQ(window->Plot->xAxis->scaleType(), QCPAxis::stLogarithmic);
  EXPECT_TRUE(window->Message().contains(
      Text("tran2.v(2): 1 of the 3 points have a time that is not above 0: the logarithmic time "
           "axis leaves them out.")))
      << window->Message().toStdString();
  EXPECT_EQ(window->Plot->xAxis->range().lower, 1e-3);
  for (int i = 0; i < 2; ++i) {
    for (const waveform::DrawnPoint& p : window->TraceDrawn(i)) EXPECT_GT(p.x, 0) << i;
  }
  window->LogValueBox->click();
  window->LogTimeBox->click();
  EXPECT_EQ(window->Plot->yAxis->scaleType(), QCPAxis::stLinear);
  EXPECT_FALSE(window->Message().contains(Text("logarithmic")));
}

// Traces, cursors, hidden traces, the right axis, log scales and a zoomed view stay as they are
// while the window is resized and the run goes on; every trace and the difference grow.
TEST_F(TracesTest, ItsStateSurvivesAResizeAndALiveRefresh) {
  fx.set_running(true);
  WaveformWindow* window = OpenTwoRuns();
  window->AddTrace("tran1", "i(v1)");
  window->SetTraceOnSecondAxis(3, true);
  window->SetTraceVisible(1, false);
  window->PlaceCursor(WaveformWindow::Cursor::A, 1e-3);
  window->PlaceCursor(WaveformWindow::Cursor::B, 2e-3);
  window->LogTimeBox->click();
  window->Plot->xAxis->setRange(5e-4, 3.5e-3);  // the user's zoom
  window->Plot->replot();
  const QCPRange x = window->Plot->xAxis->range();
  const QCPRange y = window->Plot->yAxis->range();
  const QString readout = window->CursorReadout();

  window->resize(window->width() + 137, window->height() - 41);
  QApplication::processEvents();
  const std::vector<double> longer{0, 1e-3, 2e-3, 3e-3, 4e-3, 5e-3, 6e-3};
  SetPlot(longer, {0, 1, 4, 9, 16, 25, 36});
  SetVector("tran1.i(v1)", {0, -1e-3, -2e-3, -3e-3, -4e-3, -5e-3, -6e-3});
  SetVector("tran2.time", {0, 2e-3, 4e-3, 6e-3});
  SetVector("tran2.v(2)", {1, 3, 5, 7});
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->TracePoints(2).Points() == 7; }, kWaitMs));
  window->Plot->replot();
  EXPECT_EQ(window->TracePoints(1).Points(), 4u);
  EXPECT_EQ(window->TracePoints(3).Points(), 7u);
  EXPECT_EQ(window->TracePoints(2).Values()[6], 36.0 - 7.0);
  EXPECT_EQ(window->LegendText(2), Text("tran1.v(2) - tran2.v(2): largest 29 at time = 6 ms"));
  EXPECT_EQ(window->TraceCount(), 4);
  EXPECT_EQ(window->Plot->xAxis->range(), x);
  EXPECT_EQ(window->Plot->yAxis->range(), y);
  EXPECT_TRUE(window->LogTime());
  EXPECT_FALSE(window->TraceVisible(1));
  EXPECT_TRUE(window->TraceOnSecondAxis(3));
  EXPECT_EQ(window->CursorTime(WaveformWindow::Cursor::A), std::optional<double>(1e-3));
  EXPECT_EQ(window->CursorTime(WaveformWindow::Cursor::B), std::optional<double>(2e-3));
  EXPECT_EQ(window->CursorReadout(), readout);
}

TEST_F(TracesTest, ExportsEveryVisibleTraceAndTheReadoutWithTheView) {
  WaveformWindow* window = OpenTwoRuns();
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString csv = directory.filePath(QStringLiteral("runs.csv"));
  QString error;
  // Different points: a scale column each, the shorter run's cells left empty.
  ASSERT_TRUE(window->ExportCsv(csv, error)) << error.toStdString();
  EXPECT_EQ(Contents(csv), QByteArray("tran1.time,tran1.v(2),tran2.time,tran2.v(2),tran1.time,"
                                      "tran1.v(2) - tran2.v(2)\n"
                                      "0,0,0,1,0,-1\n"
                                      "0.001,1,0.002,3,0.001,-1\n"
                                      "0.002,4,0.004,5,0.002,1\n"
                                      "0.003,9,,,0.003,5\n"
                                      "0.004,16,,,0.004,11\n"));
  // The same points: one scale column.
  window->SetTraceVisible(1, false);
  ASSERT_TRUE(window->ExportCsv(csv, error)) << error.toStdString();
  EXPECT_EQ(Contents(csv), QByteArray("time,tran1.v(2),tran1.v(2) - tran2.v(2)\n"
                                      "0,0,-1\n0.001,1,-1\n0.002,4,1\n0.003,9,5\n0.004,16,11\n"));
  for (int i = 0; i < 3; ++i) window->SetTraceVisible(i, false);
  EXPECT_FALSE(window->ExportCsv(csv, error));
  EXPECT_EQ(error, Text("no trace is shown"));
  window->SetTraceVisible(0, true);

  // With cursors the image holds the readout and the measurements under the plot.
  const QString png = directory.filePath(QStringLiteral("runs.png"));
  window->Plot->replot();
  ASSERT_TRUE(window->ExportPng(png, error));
  EXPECT_EQ(QImage(png).size(), window->Plot->size());
  window->PlaceCursor(WaveformWindow::Cursor::A, 1e-3);
  window->PlaceCursor(WaveformWindow::Cursor::B, 3e-3);
  ASSERT_TRUE(window->ExportPng(png, error));
  const QImage image(png);
  EXPECT_EQ(image.width(), window->Plot->width());
  EXPECT_GT(image.height(), window->Plot->height() + 3 * window->fontMetrics().height());
  // Text is drawn below the plot.
  int dark = 0;
  for (int y = window->Plot->height(); y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 100 ? 1 : 0;
  }
  EXPECT_GT(dark, 100);
}

// Long traces are decimated and measured on the pool's threads: each exactly as on its own.
TEST_F(WaveformTest, LongTracesAreDrawnAndMeasuredSideBySideAsOneByOne) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  const int n = 150000;  // two of them: more points in view than are decimated one by one
  std::vector<double> other = Wave(n);
  for (double& v : other) v = -v / 2;
  SetPlot(Times(n), Wave(n));
  SetVector("tran1.i(v1)", other);
  WaveformWindow* window = Open();
  ASSERT_EQ(window->AddTrace("tran1", "i(v1)"), 1);
  window->Plot->xAxis->setRange(0.01, 0.12);
  window->Plot->replot();
  const QCPRange x = window->Plot->xAxis->range();
  std::vector<waveform::DrawnPoint> alone;
  for (int k = 0; k < 2; ++k) {
    waveform::Decimate(window->TracePoints(k), x.lower, x.upper, std::max(1, window->Plot->width()),
                       alone);
    ASSERT_EQ(window->TraceDrawn(k).size(), alone.size()) << k;
    for (std::size_t i = 0; i < alone.size(); ++i) {
      ASSERT_EQ(window->TraceDrawn(k)[i].x, alone[i].x) << k << " " << i;
      ASSERT_EQ(window->TraceDrawn(k)[i].y, alone[i].y) << k << " " << i;
    }
  }
  const QStringList lines = window->MeasurementText().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 3);
  for (int k = 0; k < 2; ++k) {
    const std::optional<waveform::Measurement> m =
        waveform::Measure(window->TracePoints(k), x.lower, x.upper);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(lines[k + 1].contains(
        QStringLiteral("RMS %1 ").arg(Text(waveform::ShortNumberText(m->rms, 6).c_str()))))
        << lines[k + 1].toStdString();
    EXPECT_TRUE(lines[k + 1].endsWith(QStringLiteral("(%1 points)").arg(m->points)))
        << lines[k + 1].toStdString();
  }
}

// Two runs of the bundled simulator's RC low-pass, the second with a larger resistor: v(2) of
// both in one window, and their difference. With CX_SCREENSHOT_DIR set, the window is also
// saved there as the pictures of docs/window.md.
TEST_F(WaveformTest, ComparesTwoRunsOfTheBundledSimulator) {
  if (QStringLiteral(CORVEX_LIBRARY_PATH).isEmpty()) GTEST_SKIP() << "no bundled simulator built";
  PressAttach(QStringLiteral(CORVEX_LIBRARY_PATH));
  ASSERT_EQ(AttachmentState(), "Attached");
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  using binding::EntryPoint;
  auto run = [&](const char* resistor) {
    const QString path = directory.filePath(QStringLiteral("rc_%1.cir").arg(Text(resistor)));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("RC low-pass, R1 = ") + resistor +
               "\nV1 1 0 PULSE(0 1 0.1m 1u 1u 0.6m 2m)\nR1 1 2 " + resistor +
               "\nC1 2 0 100n\n.tran 1u 1.5m uic\n.end\n");
    file.close();
    for (const QString& command : {QStringLiteral("source ") + path, QStringLiteral("run")}) {
      std::string line = command.toStdString();
      EXPECT_EQ(binding::Call<EntryPoint::Corvex_Command>(line.data()).value_or(1), 0) << line;
    }
    const char* plot = binding::Call<EntryPoint::Corvex_CurPlot>().value_or(nullptr);
    return std::string(plot != nullptr ? plot : "");
  };
  const std::string first = run("1k"), second = run("1.5k");
  ASSERT_NE(first, second);
  auto libraryValues = [&](const std::string& name) {
    std::string qualified = name;
    const VectorData* data =
        binding::Call<EntryPoint::cxGet_Vec_Info>(qualified.data()).value_or(nullptr);
    return data != nullptr ? std::vector<double>(data->realData, data->realData + data->length)
                           : std::vector<double>();
  };
  const std::vector<double> t1 = libraryValues(first + ".time"),
                            v1 = libraryValues(first + ".v(2)");
  const std::vector<double> t2 = libraryValues(second + ".time");
  const std::vector<double> v2 = libraryValues(second + ".v(2)");
  ASSERT_GT(t1.size(), 1000u);

  WaveformWindow* window = OpenWaveformWindow(&form(), first, "v(2)");
  windows_.emplace_back(window);
  ASSERT_EQ(window->AddTrace(second, "v(2)"), 1);
  ASSERT_EQ(window->AddDifference(0, 1), 2);
  window->resize(900, 640);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->TracePoints(1).Values(), v2);

  // The difference on the first run's points, the second run's value taken on the line
  // between its two points around each time.
  const waveform::Trace& difference = window->TracePoints(2);
  ASSERT_EQ(difference.Points(), t1.size());
  double largest = 0, at = 0;
  for (std::size_t i = 0; i < t1.size(); ++i) {
    const std::size_t j = std::upper_bound(t2.begin(), t2.end(), t1[i]) - t2.begin();
    const double other =
        j == t2.size() ? v2.back()
        : j == 0       ? v2.front()
                 : v2[j - 1] + (t1[i] - t2[j - 1]) / (t2[j] - t2[j - 1]) * (v2[j] - v2[j - 1]);
    ASSERT_NEAR(difference.Values()[i], v1[i] - other, 1e-12) << t1[i];
    if (std::abs(v1[i] - other) > std::abs(largest)) largest = v1[i] - other, at = t1[i];
  }
  EXPECT_GT(std::abs(largest), 0.05);  // the larger resistor charges visibly slower
  EXPECT_EQ(window->LegendText(2).toStdString(),
            first + ".v(2) - " + second + ".v(2): largest " +
                waveform::ShortNumberText(largest, 6) +
                " at time = " + waveform::EngineeringText(at, "s"));

  window->Plot->replot();
  EXPECT_TRUE(window->MeasurementText().startsWith(Text("Over the view, time = 0 s to 1.5 ms:\n")))
      << window->MeasurementText().toStdString();
  const QString shots = qEnvironmentVariable("CX_SCREENSHOT_DIR");
  if (!shots.isEmpty()) {
    QApplication::processEvents();  // the labels' new heights
    window->grab().save(shots + QStringLiteral("/screenshot-waveform-runs.png"));
  }

  // The cursors on the rising edge: the readout and the measurements between them.
  window->PlaceCursor(WaveformWindow::Cursor::A, 0.1e-3);
  window->PlaceCursor(WaveformWindow::Cursor::B, 0.4e-3);
  window->Plot->xAxis->setRange(0, 0.8e-3);
  window->Plot->replot();
  const QString readout = window->CursorReadout();
  EXPECT_TRUE(
      readout.startsWith(Text("A: time = 100 us    B: time = 400 us    B - A = 300 us    "
                              "1/(B - A) = 3.33333 kHz\n")))
      << readout.toStdString();
  EXPECT_EQ(readout.count(QLatin1Char('\n')), 3);
  EXPECT_TRUE(window->MeasurementText().startsWith(
      Text("Between the cursors, time = 100 us to 400 us:\n")));
  if (!shots.isEmpty()) {
    QApplication::processEvents();
    window->grab().save(shots + QStringLiteral("/screenshot-waveform-cursors.png"));
  }
}

}  // namespace
