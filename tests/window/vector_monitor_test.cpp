// The vector monitor through the real window, with the fixture library sending plot descriptions
// and points: once from inside a call made on the window's thread, once from a thread of the
// fixture's own.
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "fixture_harness.h"

namespace {

// A plot description as the fixture sends it: a list of names (a null name stays null), and,
// for bad records, FX_NULL_ flags, a vectorCount other than the list's length and null entries.
struct Plot {
  // May be null: NullPlotLabelReadsAsEmpty sends such a record and expects the monitor to use an
  // empty plot name, in the log line as well as in Monitored().plot.
  const char* label;
  std::vector<const char*> names;
  int flags = 0;
  // When unset, Send passes the length of names, so the record agrees with itself. A value here
  // makes the two disagree, as 3 does with FX_NULL_LIST or -1 with an empty list.
  std::optional<int> vectorCount = std::nullopt;
  // A bit mask, lowest bit first: bit i makes entry i null. With {"time", "v(2)", "v(2)"} and
  // 0b010 the entry at index 1 is null, so the match has to be index 2 and Label9 shows its 2.5
  // rather than 8.
  unsigned nullEntries = 0;
};
struct Entry {
  const char* name;
  double value;
  bool isScale = false;
};
// A point; count is the count argument when it differs from the number of entries.
struct Point {
  int index;
  std::vector<Entry> entries;
  int flags = 0;
  std::optional<int> count = std::nullopt;
  unsigned nullEntries = 0;
};
using Step = std::variant<Plot, Point>;

// What Edit1, Edit4, Label9 and Label10 show.
struct MonitorDisplay {
  // The spelling is the plot's, not the user's: with "V(2)" in Edit3 and "v(2)" in the plot, Edit1
  // is expected to show "v(2)".
  const char* edit1;
  const char* edit4;
  const char* label9;
  const char* label10;
};
// The texts that stand in the controls before a refresh has replaced them. A case that expects
// these checks that neither a name nor a value was written.
constexpr MonitorDisplay kUntouched = {"vec. name", "scale name", "vector value",
                                       "scale vector value"};

// One scenario: Edit3 is set, the steps are sent, and then the log lines, the four controls and
// the monitored pair are compared. The line lists are compared whole, so an extra message fails a
// case just as a missing one does.
struct MonitorCase {
  const char* name;
  const char* wanted;  // Edit3
  std::vector<Step> steps;
  std::vector<const char*> stdoutLines;
  std::vector<const char*> stderrLines;
  MonitorDisplay display;
  // The plot here is that of the latest description even when the search in it failed.
  // FailedSearchKeepsTheLastValues therefore expects "tran2" with an empty vector while the
  // controls still show what tran1 gave.
  const char* monitoredPlot;
  const char* monitoredVector;
};

// Has to stay above kCases, whose initialiser copies it: objects of one source file are
// initialised in the order of their definitions. The order of the names matters too, because the
// null masks count on "time" at index 0 and "v(2)" at index 2.
const std::vector<const char*> kVectors = {"time", "v(1)", "v(2)"};
// A point of kVectors: time 1 ms, v(1) 1, v(2) as given.
Point PointOf(int index, double v2 = 2.5) {
  return {index, {{"time", 0.001, true}, {"v(1)", 1.0}, {"v(2)", v2}}};
}
// What PointOf with its default value gives at a refresh: 2.5 reads 2.5E+00 and 0.001 reads 1E-03,
// without trailing zeros.
constexpr MonitorDisplay kShown = {"v(2)", "time", "2.5E+00", "1E-03"};
// The scale's name is found at a plot's first point whatever its number, but values wait for a
// refresh, so point 1 changes Edit4 alone. The same display is expected at point 0 when the
// followed vector's entry is null or lies beyond the count: then Label10 is left alone as well.
constexpr MonitorDisplay kScaleOnly = {"vec. name", "time", "vector value", "scale vector value"};
constexpr const char* kFound = "DNote: Vector v(2) found in plot tran1";

// A plot of kVectors followed by one point of that number.
MonitorCase PointCase(const char* name, int index, bool refreshes) {
  // The log line and the monitored pair do not depend on refreshes, since the search runs on the
  // plot description before a point arrives. The numbers used show the rule: multiples of 100
  // refresh, including 0 and -100, while 1, 99 and 150 do not.
  return {name,     "v(2)", {Plot{"tran1", kVectors}, PointOf(index)},
          {kFound}, {},     refreshes ? kShown : kScaleOnly,
          "tran1",  "v(2)"};
}

std::vector<Step> Concat(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}
// Both ends are included, so 1 to 99 fills the whole gap between the refreshes at 0 and 100. Its
// caller passes 9.0 for v2, so a point shown by mistake would appear as 9E+00 instead of 2.5E+00.
std::vector<Step> PointsFromTo(int first, int last, double v2) {
  std::vector<Step> steps;
  for (int i = first; i <= last; ++i) steps.push_back(PointOf(i, v2));
  return steps;
}

// ScaleIsFoundOnceAPlot is the least obvious: point 7 fixes "time" as the scale without
// refreshing, then point 100 marks v(1), and Label10 must still take time's 0.002 and read 2E-03.
// The strings are held as bare pointers, so entries should be literals, which live as long as the
// program.
const std::vector<MonitorCase> kCases = {
    {"MatchIgnoresLetterCase",
     "V(2)",
     {Plot{"tran1", kVectors}, PointOf(0)},
     {"DNote: Vector V(2) found in plot tran1"},
     {},
     kShown,
     "tran1",
     "v(2)"},
    {"TrailingBlankDoesNotMatch",
     "v(2) ",
     {Plot{"tran1", kVectors}, PointOf(0)},
     {},
     {"DError: Vector v(2)  not found in plot tran1"},
     kUntouched,
     "tran1",
     ""},
    {"EmptyNameWarns",
     "",
     {Plot{"tran1", kVectors}, PointOf(0)},
     {},
     {"DWarning: No vector given for monitoring"},
     kUntouched,
     "tran1",
     ""},
    {"EmptyNameMatchesAnEmptyVectorName",
     "",
     {Plot{"tran1", {"time", "", "v(2)"}}, Point{0, {{"time", 0.5, true}, {"", 7.0}, {"v(2)", 1}}}},
     {"DNote: Vector  found in plot tran1"},
     {},
     {"", "time", "7E+00", "5E-01"},
     "tran1",
     ""},
    {"PlotWithNoVectors",
     "v(2)",
     {Plot{"tran1", {}}, PointOf(0)},
     {},
     {"DError: Vector v(2) not found in plot tran1"},
     kUntouched,
     "tran1",
     ""},
    {"FirstOfTwoNamesDifferingInCase",
     "v(2)",
     {Plot{"tran1", {"time", "V(2)", "v(2)"}},
      Point{0, {{"time", 0.001, true}, {"V(2)", 1.0}, {"v(2)", 2.0}}}},
     {kFound},
     {},
     {"V(2)", "time", "1E+00", "1E-03"},
     "tran1",
     "V(2)"},
    PointCase("Point0Refreshes", 0, true),
    PointCase("Point100Refreshes", 100, true),
    PointCase("Point200Refreshes", 200, true),
    PointCase("PointMinus100Refreshes", -100, true),
    PointCase("Point1DoesNotRefresh", 1, false),
    PointCase("Point99DoesNotRefresh", 99, false),
    PointCase("Point150DoesNotRefresh", 150, false),
    {"Points1To99KeepWhatPoint0Showed",
     "v(2)",
     Concat({Plot{"tran1", kVectors}, PointOf(0)}, PointsFromTo(1, 99, 9.0)),
     {kFound},
     {},
     kShown,
     "tran1",
     "v(2)"},
    {"ScaleIsFoundOnceAPlot",
     "v(2)",
     {Plot{"tran1", kVectors}, PointOf(7),
      // Later points marking another entry as the scale do not move it.
      Point{100, {{"time", 0.002, false}, {"v(1)", 1.0, true}, {"v(2)", 2.5}}}},
     {kFound},
     {},
     {"v(2)", "time", "2.5E+00", "2E-03"},
     "tran1",
     "v(2)"},
    {"FailedSearchKeepsTheLastValues",
     "v(2)",
     {Plot{"tran1", kVectors}, PointOf(0), Plot{"tran2", {"time", "v(5)"}},
      Point{0, {{"time", 5.0, true}, {"v(5)", 6.0}}}},
     {kFound},
     {"DError: Vector v(2) not found in plot tran2"},
     kShown,
     "tran2",
     ""},
    {"NewPlotFindsItsOwnScale",
     "v(2)",
     {Plot{"tran1", kVectors}, PointOf(0), Plot{"tran2", {"t2", "v(2)"}},
      Point{300, {{"t2", 0.25, true}, {"v(2)", -3.0}}}},
     {kFound, "DNote: Vector v(2) found in plot tran2"},
     {},
     {"v(2)", "t2", "-3E+00", "2.5E-01"},
     "tran2",
     "v(2)"},
    {"NullPlotLabelReadsAsEmpty",
     "v(2)",
     {Plot{nullptr, kVectors}, PointOf(0)},
     {"DNote: Vector v(2) found in plot "},
     {},
     kShown,
     "",
     "v(2)"},
    // ---- Bad records ----
    {"NullPlotDescription",
     "v(2)",
     {Plot{"tran1", kVectors, FX_NULL_RECORD}, PointOf(0)},
     {},
     {"DError: Vector v(2) not found in plot "},
     kUntouched,
     "",
     ""},
    {"VectorCountWithoutAList",
     "v(2)",
     {Plot{"tran1", kVectors, FX_NULL_LIST, 3}, PointOf(0)},
     {},
     {"DError: Vector v(2) not found in plot tran1"},
     kUntouched,
     "tran1",
     ""},
    {"NegativeVectorCountLeavesTheListUnread",
     "v(2)",
     {Plot{"tran1", {}, 0, -1}, PointOf(0)},
     {},
     {"DError: Vector v(2) not found in plot tran1"},
     kUntouched,
     "tran1",
     ""},
    {"NullVectorEntriesAreSkipped",
     "v(2)",
     {Plot{"tran1", {"time", "v(2)", "v(2)"}, 0, std::nullopt, 0b010},
      Point{0, {{"time", 0.001, true}, {"v(2)", 8.0}, {"v(2)", 2.5}}}},
     {kFound},
     {},
     kShown,
     "tran1",
     "v(2)"},
    {"NullNamesReadAsEmpty",
     "",
     {Plot{"tran1", {"time", nullptr, "v(2)"}},
      Point{0, {{"time", 0.001, true}, {nullptr, 4.0}, {"v(2)", 2.5}}}},
     {"DNote: Vector  found in plot tran1"},
     {},
     {"", "time", "4E+00", "1E-03"},
     "tran1",
     ""},
    {"NullPointChangesNothing",
     "v(2)",
     {Plot{"tran1", kVectors}, Point{0, {}, FX_NULL_RECORD, 3}},
     {kFound},
     {},
     kUntouched,
     "tran1",
     "v(2)"},
    {"PointWithoutAValueList",
     "v(2)",
     {Plot{"tran1", kVectors}, Point{0, {}, FX_NULL_LIST, 3}},
     {kFound},
     {},
     kUntouched,
     "tran1",
     "v(2)"},
    {"ValuesReadOnlyWithinTheCount",
     "v(2)",
     // Two entries and a count of two: the followed vector's entry would be the third.
     {Plot{"tran1", kVectors}, Point{0, {{"time", 0.001, true}, {"v(1)", 1.0}}}},
     {kFound},
     {},
     kScaleOnly,
     "tran1",
     "v(2)"},
    {"NegativeCountReadsNoValues",
     "v(2)",
     {Plot{"tran1", kVectors}, Point{0, {}, 0, -1}},
     {kFound},
     {},
     kUntouched,
     "tran1",
     "v(2)"},
    {"NullEntryOfTheFollowedVector",
     "v(2)",
     {Plot{"tran1", kVectors}, Point{0, PointOf(0).entries, 0, std::nullopt, 0b100}},
     {kFound},
     {},
     kScaleOnly,
     "tran1",
     "v(2)"},
    {"NoScaleInThePlotEmptiesLabel10",
     "v(2)",
     {Plot{"tran1", kVectors}, Point{0, {{"time", 0.001}, {"v(1)", 1.0}, {"v(2)", 2.5}}}},
     {kFound},
     {},
     {"v(2)", "scale name", "2.5E+00", ""},
     "tran1",
     "v(2)"},
    {"NullScaleEntryAtALaterPointEmptiesLabel10",
     "v(2)",
     {Plot{"tran1", kVectors}, PointOf(1),
      Point{100, PointOf(100).entries, 0, std::nullopt, 0b001}},
     {kFound},
     {},
     {"v(2)", "time", "2.5E+00", ""},
     "tran1",
     "v(2)"},
};

enum class Caller { WindowThread, FixtureThread };

using MonitorParam = std::tuple<MonitorCase, Caller>;

// Test names must be unique and free of blanks and punctuation, so the case names are single words
// and the suffix separates the two runs of a case, as in EmptyNameWarns_OnWindowThread.
std::string ParamName(const testing::TestParamInfo<MonitorParam>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Caller::WindowThread ? "_OnWindowThread"
                                                          : "_FromFixtureThread");
}

// An empty list gives an empty QStringList, so a case without lines for a stream demands that
// nothing was written to it.
QStringList Texts(const std::vector<const char*>& lines) {
  QStringList texts;
  for (const char* line : lines) texts.append(QString::fromUtf8(line));
  return texts;
}

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. Without this one a failure would print the bytes of the struct instead
// of the case's name.
void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Caller caller, std::ostream* os) {
  *os << (caller == Caller::WindowThread ? "on the window's thread" : "from the fixture's thread");
}

}  // namespace

class MonitorTest : public FixtureWindowTest {
 protected:
  // Queues a step under the slot; nothing reaches the window until Run sets the slot off. The
  // ASSERT macros need a function returning void and leave just this function, which is why
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Send(const char* slot, const Step& step) {
    if (const Plot* plot = std::get_if<Plot>(&step)) {
      const int entries = static_cast<int>(plot->names.size());
      // The claimed count and the true length are separate arguments: Plot{"tran1", {}, 0, -1}
      // goes out as a count of -1 with 0 entries.
      ASSERT_TRUE(fx.add_plot_record(slot, plot->flags, plot->label,
                                     plot->vectorCount.value_or(entries), entries,
                                     plot->names.data(), plot->nullEntries));
      return;
    }
    const Point& point = std::get<Point>(step);
    std::vector<const char*> names;
    std::vector<double> values;
    // A plain array because std::vector<bool> cannot hand out a pointer to bool. It sets the limit
    // for a Point sent this way: eight entries.
    bool scale[8] = {};
    for (const Entry& e : point.entries) {
      // Before the push below, names.size() is the index of this entry. Moved after it, the flag
      // would land one entry too far on.
      scale[names.size()] = e.isScale;
      names.push_back(e.name);
      values.push_back(e.value);
    }
    const int entries = static_cast<int>(names.size());
    ASSERT_TRUE(fx.add_step_record(slot, point.flags, point.index, point.count.value_or(entries),
                                   entries, names.data(), values.data(), scale, point.nullEntries));
  }

  // Sends the steps from inside a call made on the window's thread (bg_run's command) or from a
  // thread of the fixture's, then lets the window show what was posted.
  void Run(const std::vector<Step>& steps, Caller caller) {
    const char* slot = caller == Caller::WindowThread ? "Corvex_Command" : "thread";
    for (const Step& step : steps) ASSERT_NO_FATAL_FAILURE(Send(slot, step));
    if (caller == Caller::WindowThread) {
      Press(form().Button12);
    } else {
      ASSERT_TRUE(fx.run_thread("thread"));
      // Joined before draining, so that the thread has sent its last point by then; a drain that
      // ran earlier could miss texts posted after it.
      fx.join_threads();
    }
    form().DrainAllPostedTexts();
  }

  // Uses EXPECT rather than ASSERT, so one run reports every control that differs.
  void ExpectDisplay(const MonitorDisplay& expected) {
    EXPECT_EQ(form().Edit1->text(), QString::fromUtf8(expected.edit1));
    EXPECT_EQ(form().Edit4->text(), QString::fromUtf8(expected.edit4));
    EXPECT_EQ(form().Label9->text(), QString::fromUtf8(expected.label9));
    EXPECT_EQ(form().Label10->text(), QString::fromUtf8(expected.label10));
  }
};

class MonitorCaseTest : public MonitorTest, public testing::WithParamInterface<MonitorParam> {};

TEST_P(MonitorCaseTest, ShowsWhatTheRecordsSay) {
  const auto& [c, caller] = GetParam();
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  // Must come before the steps: the name is taken from Edit3 when a plot description arrives, and
  // a later change waits for the next plot.
  form().Edit3->setText(QString::fromUtf8(c.wanted));
  ASSERT_NO_FATAL_FAILURE(Run(c.steps, caller));
  EXPECT_EQ(AppendedStdout(), Texts(c.stdoutLines));
  EXPECT_EQ(AppendedStderr(), Texts(c.stderrLines));
  ExpectDisplay(c.display);
  EXPECT_EQ(form().Monitored().plot, QString::fromUtf8(c.monitoredPlot));
  EXPECT_EQ(form().Monitored().vector, QString::fromUtf8(c.monitoredVector));
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorCaseTest,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Caller::WindowThread,
                                                          Caller::FixtureThread)),
                         ParamName);

TEST_F(MonitorTest, ValuesShowTheUsersDecimalSeparator) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  OpenWindow();  // the window takes the separator when it is made
  // Set back before a value is formatted, so the comma expected below can come from nothing but
  // the separator the window took when it was made.
  QLocale::setDefault(QLocale::c());
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  form().Edit3->setText(QStringLiteral("v(2)"));
  ASSERT_NO_FATAL_FAILURE(
      Run({Plot{"tran1", kVectors}, PointOf(0, -1.2345e-12)}, Caller::FixtureThread));
  // Four significant digits are shown, so -1.2345e-12 becomes -1,235E-12. The scale's 1E-03 has no
  // fraction and hence no separator.
  ExpectDisplay({"v(2)", "time", "-1,235E-12", "1E-03"});
}

TEST_F(MonitorTest, ChangingEdit3DuringARunWaitsForTheNextPlot) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  form().Edit3->setText(QStringLiteral("v(2)"));
  ASSERT_NO_FATAL_FAILURE(Run({Plot{"tran1", kVectors}}, Caller::WindowThread));
  form().Edit3->setText(QStringLiteral("v(1)"));
  ASSERT_NO_FATAL_FAILURE(Run({PointOf(0)}, Caller::FixtureThread));
  // Edit3 already says v(1), yet the plot was searched while it said v(2), so 2.5 is expected
  // here. The next description makes the switch to v(1) and its value 1.
  ExpectDisplay(kShown);
  ASSERT_NO_FATAL_FAILURE(Run({Plot{"tran2", kVectors}, PointOf(0)}, Caller::FixtureThread));
  ExpectDisplay({"v(1)", "time", "1E+00", "1E-03"});
  EXPECT_EQ(AppendedStdout(), Texts({kFound, "DNote: Vector v(1) found in plot tran2"}));
}

TEST_F(MonitorTest, TheFollowedVectorSurvivesDetachAndAttach) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  form().Edit3->setText(QStringLiteral("v(2)"));
  ASSERT_NO_FATAL_FAILURE(Run({Plot{"tran1", kVectors}}, Caller::WindowThread));
  Press(form().Button5);
  ASSERT_EQ(AttachmentState(), "Detached");
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  // The new attachment's first point, with no plot description since the detach.
  ASSERT_NO_FATAL_FAILURE(Run({PointOf(100)}, Caller::FixtureThread));
  // No point was sent before the detach, so the scale too must be found from this first point
  // after attaching again. Its number, 100, makes it a refresh, without which the values would
  // stay untouched.
  ExpectDisplay(kShown);
}

// Shows how often a label is painted.
class PaintCounter : public QObject {
 public:
  // The widget has to outlive the counter, whose destructor takes the filter off it again.
  explicit PaintCounter(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
  ~PaintCounter() override { widget_->removeEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && event->type() == QEvent::Paint) ++paints;
    // False lets the event go on to the label, which is then painted as usual; true would swallow
    // it.
    return false;
  }

 private:
  QWidget* widget_;
};

TEST_F(MonitorTest, RefreshesThatTheBusyWindowHasNotShownGiveWayToTheLatest) {
  ASSERT_NO_FATAL_FAILURE(AttachFixture());
  form().Edit3->setText(QStringLiteral("v(2)"));
  // A million points, ten thousand of them refreshes, then one last refresh, all while the
  // window's thread waits for the fixture's thread and shows nothing.
  constexpr int kPoints = 1'000'000;
  const char* names[] = {"time", "v(1)", "v(2)"};
  const double values[] = {0.5, 1.0, 2.0};
  const bool scale[] = {true, false, false};
  ASSERT_TRUE(fx.add_plot_record("thread", 0, "tran1", 3, 3, names, 0));
  // The first word names the stream and is not part of the line expected below. Queued ahead of
  // the flood, this text shows that ordinary output is kept when superseded refreshes are dropped.
  ASSERT_TRUE(fx.add_print("thread", "stdout before the last point"));
  ASSERT_TRUE(fx.add_data_flood("thread", kPoints, 3, names, values, scale));
  // 1,000,000 is a multiple of 100, so this point is a refresh. Its 4 and 0.75 differ from the
  // flood's 2 and 0.5, so the display tells whether the latest one won.
  ASSERT_NO_FATAL_FAILURE(
      Send("thread", Point{kPoints, {{"time", 0.75, true}, {"v(1)", 1}, {"v(2)", 4}}}));
  QCoreApplication::processEvents();  // paints due before the run are not the run's
  PaintCounter label9Paints(form().Label9);
  ASSERT_TRUE(fx.run_thread("thread"));
  fx.join_threads();
  form().DrainAllPostedTexts();
  // One paint for more than ten thousand refreshes: the pending values are replaced rather than
  // queued one after another.
  EXPECT_EQ(label9Paints.paints, 1);
  ExpectDisplay({"v(2)", "time", "4E+00", "7.5E-01"});
  EXPECT_EQ(AppendedStdout(), Texts({kFound, "before the last point"}));
}
