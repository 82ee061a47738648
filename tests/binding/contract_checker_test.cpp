// The contract checker fed by hand: one table row per way a library breaks a rule, a sound
// session that breaks none, reports of first breaches only, and the JSON-lines log.
#include "binding/contract_checker.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using binding::EntryPoint;
using binding::contract::CallResult;
using binding::contract::ContractChecker;
using binding::contract::Rule;

// Records and the checker calls that a library's session is made of.
class Session {
 public:
  explicit Session(ContractChecker& checker) : c(checker) {}

  // Corvex_Init and Corvex_Init_Sync with the ident 5, as the bench attaches.
  void Attach(int idDuringInit = 0) {
    c.CallBegins(EntryPoint::Corvex_Init, {});
    c.Print("stdout init", idDuringInit);
    c.CallEnds(EntryPoint::Corvex_Init, CallResult{0});
    c.CallBegins(EntryPoint::Corvex_Init_Sync, &ident);
    c.CallEnds(EntryPoint::Corvex_Init_Sync, CallResult{0});
  }
  // A plot with vectors of these names; each point gets the values named so, the first the scale.
  void Describe(std::vector<std::string> names, int id = 5) {
    names_ = std::move(names);
    descriptions_.clear();
    pointers_.clear();
    for (std::string& name : names_) descriptions_.push_back({nullptr, name.data()});
    for (VectorDescription& d : descriptions_) pointers_.push_back(&d);
    PlotDescription plot{};
    plot.plotLabel = label_.data();
    plot.vectorCount = static_cast<int>(names_.size());
    plot.vectors = pointers_.data();
    c.InitData(&plot, id);
  }
  // One point with the named values, their names where names keeps them; the value marked by
  // scaleAt is the scale (-1: none, -2: all), marked with scaleByte.
  void Point(int index, const std::vector<std::string>& names, int scaleAt = 0, int id = 5,
             unsigned char scaleByte = 1) {
    std::vector<VectorValue> values(names.size());
    std::vector<VectorValue*> pointers;
    for (std::size_t i = 0; i < names.size(); ++i) {
      values[i].name = const_cast<char*>(names[i].data());
      values[i].value = 0.5 * static_cast<double>(i);
      const bool scale = scaleAt == -2 || static_cast<int>(i) == scaleAt;
      // A library may mark the scale with any byte but zero.
      std::memset(&values[i].isScale, scale ? scaleByte : 0, 1);
      pointers.push_back(&values[i]);
    }
    StepValues step{};
    step.pointIndex = index;
    step.values = pointers.data();
    c.Data(&step, static_cast<int>(names.size()), id);
  }
  // Points named as the plot's vectors, their names at the same places point after point.
  void Points(int from, int to) {
    for (int i = from; i < to; ++i) Point(i, names_);
  }
  void Command(const char* text, const std::function<void()>& during = {}) {
    c.CallBegins(EntryPoint::Corvex_Command, text);
    if (during) during();
    c.CallEnds(EntryPoint::Corvex_Command, CallResult{0});
  }
  // On a thread of the library's own.
  static void OnOtherThread(const std::function<void()>& body) { std::thread(body).join(); }

  ContractChecker& c;
  // Public so that a case can attach a second time with another ident.
  int ident = 5;

 private:
  std::string label_ = "tran1";
  std::vector<std::string> names_;
  std::vector<VectorDescription> descriptions_;
  std::vector<VectorDescription*> pointers_;
};

// These strings have storage of their own. A point sent with them carries the same texts as one
// sent by Points, but at other addresses.
const std::vector<std::string> kVectors = {"time", "v(1)", "v(2)"};

// A plot of two vectors whose records stay where they are, for points sent from several threads.
struct TwoVectors {
  // The members below hold the addresses of these arrays, so an object must stay where it was
  // made: a copy would still point into the original.
  char time[5] = "time", v1[5] = "v(1)", label[6] = "tran1";
  VectorDescription descriptions[2] = {{nullptr, time}, {nullptr, v1}};
  VectorDescription* list[2] = {&descriptions[0], &descriptions[1]};
  PlotDescription plot{nullptr, nullptr, nullptr, label, 2, list};

  // The values, pointers and step are locals, so several threads may send at once; they share only
  // the name arrays, which nobody writes.
  void SendPoints(ContractChecker& checker, int from, int to) {
    VectorValue values[2] = {{time, 0.0, 0.0, true, false}, {v1, 1.0, 0.0, false, false}};
    VectorValue* pointers[2] = {&values[0], &values[1]};
    StepValues step{0, 0, pointers};
    for (int i = from; i < to; ++i) {
      step.pointIndex = i;
      checker.Data(&step, 2, 5);
    }
  }
};

// broken is the exact set of rules the session must break, and an empty set marks a sound session.
struct RuleCase {
  const char* name;
  std::function<void(Session&)> session;
  std::set<Rule> broken;
};

// A background run as the bench sees it: bg_run starts the library's thread, which reports
// "running", describes the plot, sends points and reports "not running".
void BackgroundRun(Session& s, const std::function<void(Session&)>& body) {
  // The command has returned before the thread starts, so the run's callbacks come from outside
  // any call. The thread is joined before this function returns, which keeps the order of steps
  // fixed.
  s.Command("bg_run");
  Session::OnOtherThread([&] {
    s.c.BackgroundState(false, 5);
    body(s);
    s.c.BackgroundState(true, 5);
  });
}

// The records hold plain char pointers. The text is a literal and must not be written through the
// result.
char* Chars(const char* text) { return const_cast<char*>(text); }

const std::vector<RuleCase>& RuleCases() {
  static const std::vector<RuleCase> cases = {
      {"SoundSession",
       [](Session& s) {
         s.Attach();
         s.c.Print("stdout Circuit: rc", 5);
         s.c.Print("stderr Warning: tab\there, UTF-8 \xc3\xa9", 5);
         s.c.Status("tran 50%", 5);
         BackgroundRun(s, [](Session& background) {
           background.Describe(kVectors);
           background.Points(0, 250);
         });
         // bg_resume continues the plot's points; the last one's names are the same texts at
         // other places.
         BackgroundRun(s, [](Session& background) {
           background.Points(250, 299);
           background.Point(299, kVectors);
         });
         s.Command("print v(2)", [&] { s.c.Print("stdout v(2) = 1", 5); });
         s.c.Exit(0, false, true, 5);
       },
       {}},
      {"PointBeforeAnyDescription",
       [](Session& s) {
         s.Attach();
         s.Point(0, kVectors);
       },
       {Rule::PlotDescribed}},
      {"FewerValuesThanVectors",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Point(0, {"time", "v(1)"});
       },
       {Rule::ValueCount}},
      {"ValuesNamedOutOfOrder",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Point(0, {"time", "v(2)", "v(1)"});
       },
       {Rule::ValueNames}},
      {"RenamedAfterSoundPoints",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         s.Point(3, {"time", "v(2)", "v(1)"});
       },
       {Rule::ValueNames}},
      {"ScaleGoneOrMovedWithinAPlot",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Point(0, kVectors, 0);
         s.Point(1, kVectors, -1);
         s.Point(2, kVectors, 1);
       },
       {Rule::OneScale}},
      // What a library keeping the interface may do, and no rule may hold against it.
      {"PlotWithoutAScaleVector",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         for (int i = 0; i < 3; ++i) s.Point(i, kVectors, -1);
       },
       {}},
      {"ScaleMarkedByAByteOtherThanOne",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         for (int i = 0; i < 4; ++i) s.Point(i, kVectors, 0, 5, 255);
       },
       {}},
      {"VectorRecordWithNoDataPointers",
       [](Session& s) {
         s.Attach();
         VectorData data{};  // the bytes before length are the library's own
         data.length = 3;
         s.c.CallBegins(EntryPoint::cxGet_Vec_Info, "tran1.v(2)");
         s.c.CallEnds(EntryPoint::cxGet_Vec_Info,
                      CallResult{static_cast<const VectorData*>(&data)});
       },
       {}},
      {"OverLongVectorNameIsItsLengthNotItsName",
       [](Session& s) {
         s.Attach();
         const std::string longName(70000, 'n');
         s.Describe({"time", longName});
         // The points name it with copies of their own, which agree with the description.
         s.Point(0, {"time", longName});
         s.Point(1, {"time", longName});
       },
       {Rule::TextLength}},
      {"ThreeScales",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Point(0, kVectors, -2);
       },
       {Rule::OneScale}},
      {"FirstPointNotZero",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Point(1, kVectors);
       },
       {Rule::PointIndex}},
      {"PointSkipped",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         s.Point(4, kVectors);
         s.Point(5, kVectors);  // counted on from the skip: one breach, not one per point
       },
       {Rule::PointIndex}},
      {"NewPlotStartsAgainAtZero",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         s.Describe({"time", "i(v1)"});
         s.Point(3, {"time", "i(v1)"});
       },
       {Rule::PointIndex}},
      {"PlotDescribedOnAnotherThread",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         // The points that follow belong to the new plot, wherever it was described.
         Session::OnOtherThread([&] { s.Describe({"time", "i(v1)"}); });
         s.Points(0, 3);
       },
       {}},
      {"NewPlotOnAnotherThreadStartsAgainAtZero",
       [](Session& s) {
         s.Attach();
         TwoVectors records;
         s.c.InitData(&records.plot, 5);
         records.SendPoints(s.c, 0, 3);
         Session::OnOtherThread([&] { s.c.InitData(&records.plot, 5); });
         records.SendPoints(s.c, 3, 4);
       },
       {Rule::PointIndex}},
      {"NotRunningFirst",
       [](Session& s) {
         s.Attach();
         Session::OnOtherThread([&] { s.c.BackgroundState(true, 5); });
       },
       {Rule::BackgroundOrder}},
      {"RunningTwice",
       [](Session& s) {
         s.Attach();
         Session::OnOtherThread([&] {
           s.c.BackgroundState(false, 5);
           s.c.BackgroundState(false, 5);
         });
       },
       {Rule::BackgroundOrder}},
      {"TwoThreadsDuringTheRun",
       [](Session& s) {
         s.Attach();
         BackgroundRun(s, [](Session& background) {
           background.Describe(kVectors);
           background.Points(0, 2);
           Session::OnOtherThread([&] { background.Points(2, 4); });
         });
       },
       {Rule::BackgroundThread}},
      {"WindowThreadCallsInsideItsCommandDuringTheRun",
       [](Session& s) {
         s.Attach();
         // "running" arrives inside the command, the points on the run's thread, and a command's
         // output on the window's thread inside its call: all the run's own.
         s.Command("bg_run", [&] { s.c.BackgroundState(false, 5); });
         Session::OnOtherThread([&] {
           s.c.Print("stdout point", 5);
           s.Command("display", [&] { s.c.Print("stdout v(2)", 5); });
           Session::OnOtherThread([&] { s.c.Print("stdout from elsewhere", 5); });
         });
       },
       {Rule::BackgroundThread}},
      {"LineWithoutStream",
       [](Session& s) {
         s.Attach();
         s.c.Print("info x", 5);
         s.c.Print("stdoutx", 5);
       },
       {Rule::StreamPrefix}},
      {"NullLine",
       [](Session& s) {
         s.Attach();
         s.c.Print(nullptr, 5);
       },
       {Rule::ValidText}},
      {"StatusNotUtf8",
       [](Session& s) {
         s.Attach();
         s.c.Status("tran \xff%", 5);
       },
       {Rule::ValidText}},
      {"LineWithAControlCharacter",
       [](Session& s) {
         s.Attach();
         s.c.Print("stdout a\nb", 5);
       },
       {Rule::ValidText}},
      {"OverlongUtf8",
       [](Session& s) {
         s.Attach();
         s.c.Print("stdout \xc0\xaf", 5);
       },
       {Rule::ValidText}},
      {"LineTooLong",
       [](Session& s) {
         s.Attach();
         const std::string line = "stdout " + std::string(binding::contract::kMaxTextBytes, 'x');
         s.c.Print(line.c_str(), 5);
       },
       {Rule::TextLength}},
      {"WrongIdAfterInitSync",
       [](Session& s) {
         s.Attach();
         s.c.Print("stdout x", 7);
       },
       {Rule::CallbackId}},
      {"IdBeforeInitSync", [](Session& s) { s.Attach(/*idDuringInit=*/5); }, {Rule::CallbackId}},
      {"CallbackAfterUnloadAtOnce",
       [](Session& s) {
         s.Attach();
         s.c.Exit(0, true, true, 5);
         s.c.Print("stdout bye", 5);
       },
       {Rule::AfterUnloadNow}},
      {"CallbackAfterRelease",
       [](Session& s) {
         s.Attach();
         s.c.Released();
         // Never read: a dangling record must not be touched. The address is out of the
         // compiler's sight, which would otherwise warn of the quick path's reads it inlines.
         static volatile std::uintptr_t dangling = 0x10;
         s.c.Data(reinterpret_cast<StepValues*>(dangling), 3, 5);
         s.c.Print(reinterpret_cast<const char*>(dangling), 5);
       },
       {Rule::AfterRelease}},
      {"AttachingAgainStartsAfresh",
       [](Session& s) {
         s.Attach();
         s.c.Exit(0, true, true, 5);
         s.c.Released();
         s.Attach();
         s.c.Print("stdout again", 5);
       },
       {}},
      {"ListWithoutEnd",
       [](Session& s) {
         s.Attach();
         std::vector<char*> list(binding::contract::kMaxListEntries + 1, Chars("tran1"));
         list.push_back(nullptr);
         s.c.CallBegins(EntryPoint::Corvex_AllPlots, {});
         s.c.CallEnds(EntryPoint::Corvex_AllPlots, CallResult{list.data()});
       },
       {Rule::StringList}},
      {"ListWithAnInvalidName",
       [](Session& s) {
         s.Attach();
         char* list[] = {Chars("time"), Chars("v\x01"), nullptr};
         s.c.CallBegins(EntryPoint::Corvex_AllVecs, "tran1");
         s.c.CallEnds(EntryPoint::Corvex_AllVecs, CallResult{static_cast<char**>(list)});
       },
       {Rule::ValidText}},
      {"NegativeVectorLength",
       [](Session& s) {
         s.Attach();
         VectorData data{};
         data.length = -1;
         s.c.CallBegins(EntryPoint::cxGet_Vec_Info, "tran1.v(2)");
         s.c.CallEnds(EntryPoint::cxGet_Vec_Info,
                      CallResult{static_cast<const VectorData*>(&data)});
       },
       {Rule::VectorLength}},
      {"NullPlotDescriptionAndNegativeCount",
       [](Session& s) {
         s.Attach();
         s.c.InitData(nullptr, 5);
         PlotDescription plot{};
         plot.vectorCount = -1;
         s.c.InitData(&plot, 5);
         plot.vectorCount = 2;  // with a null vector array
         s.c.InitData(&plot, 5);
         s.Point(3, kVectors);  // a point of an unreadable plot is not held against it
       },
       {Rule::PlotRecord}},
      {"NullPointAndNegativeCount",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.c.Data(nullptr, 3, 5);
         StepValues step{};
         s.c.Data(&step, -1, 5);
         s.c.Data(&step, 3, 5);  // with a null value array
       },
       {Rule::StepRecord}},
      // A thread whose callbacks were found sound is checked in full again after each change.
      {"SoundThreadAfterRelease",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         s.c.Print("stdout x", 5);
         s.c.Released();
         s.Points(3, 4);
         s.c.Print("stdout y", 5);
       },
       {Rule::AfterRelease}},
      {"SoundThreadAfterUnloadAtOnce",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         s.c.Exit(0, true, true, 5);
         s.Points(3, 4);
       },
       {Rule::AfterUnloadNow}},
      {"SoundThreadWithTheIdOfTheAttachmentBefore",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         s.c.Print("stdout x", 5);
         s.ident = 7;
         s.Attach();
         s.Describe(kVectors, 7);
         s.Point(0, kVectors, 0, /*id=*/5);
         s.c.Print("stdout y", 5);
       },
       {Rule::CallbackId}},
      {"SoundThreadDuringAnotherThreadsRun",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         // The run is started by another thread of the bench's.
         Session::OnOtherThread([&] { s.Command("bg_run"); });
         Session::OnOtherThread([&] { s.c.BackgroundState(false, 5); });
         s.Points(3, 4);
       },
       {Rule::BackgroundThread}},
      {"SoundInsideACallThenOutsideOneDuringTheRun",
       [](Session& s) {
         s.Attach();
         s.Command("bg_run", [&] { s.c.BackgroundState(false, 5); });
         Session::OnOtherThread([&] { s.c.Print("stdout point", 5); });
         s.Command("display", [&] {
           s.c.Print("stdout v(1)", 5);
           s.c.Print("stdout v(2)", 5);
         });
         s.c.Print("stdout outside", 5);
       },
       {Rule::BackgroundThread}},
      {"NullValuesAfterSoundPoints",
       [](Session& s) {
         s.Attach();
         s.Describe(kVectors);
         s.Points(0, 3);
         VectorValue time{Chars("time"), 0.0, 0.0, true, false};
         VectorValue* values[3] = {&time, nullptr, nullptr};
         StepValues step{0, 3, values};
         s.c.Data(&step, 3, 5);
         step.values = nullptr;
         s.c.Data(&step, 3, 5);
       },
       {Rule::StepRecord}},
  };
  return cases;
}

// Lets a failing test show the row's name instead of its bytes.
void PrintTo(const RuleCase& rule, std::ostream* os) { *os << rule.name; }

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

// Compares whole sets, so a rule broken without being expected fails the test just as a missed one
// does.
TEST_P(RuleTest, BreaksExactlyItsRules) {
  std::vector<std::string> reports;
  ContractChecker checker([&](const std::string& line) { reports.push_back(line); });
  Session session(checker);
  GetParam().session(session);
  std::set<Rule> broken;
  for (const ContractChecker::Tally& tally : checker.Tallies()) broken.insert(tally.rule);
  EXPECT_EQ(broken, GetParam().broken) << checker.Summary();
  // One report per broken rule, naming it.
  ASSERT_EQ(reports.size(), broken.size());
  // The set runs in the order of the Rule enumeration, the reports in the order of the breaches.
  // They agree as long as a row breaks at most one rule, as the rows above do; a row with two
  // would need both in the same order.
  auto rule = broken.begin();
  for (const std::string& report : reports) {
    // rfind with position 0 can match only at the start, so this asks whether the report begins
    // with the text.
    EXPECT_EQ(
        report.rfind("DWarning: contract " + std::string(RuleName(*rule++)) + " broken by ", 0), 0u)
        << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RuleTest, ::testing::ValuesIn(RuleCases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(ContractChecker, AnUnprintableByteAnywhereInALineIsFound) {
  // Lines of the lengths about which the text is looked at in blocks, a sound one for each and
  // one with a control character, a delete or a byte that is not UTF-8 at each place after the
  // stream's name.
  ContractChecker checker({});
  Session session(checker);
  session.Attach();
  int faulty = 0;
  // The lengths include the 7 bytes of the stream's name, so length 8 leaves a single character to
  // spoil and 66 leaves 59.
  for (const std::size_t length : {8u, 15u, 16u, 17u, 31u, 32u, 33u, 66u}) {
    std::string line = "stdout " + std::string(length - 7, 'x');
    checker.Print(line.c_str(), 5);
    // Starts after the prefix: a spoiled stream name would break the stream rule too, and the
    // single tally expected below would no longer hold.
    for (std::size_t at = 7; at < length; ++at) {
      // 0x80 is a UTF-8 continuation byte, which is invalid without a lead byte before it.
      for (const char bad : {'\x01', '\x7f', '\x80'}) {
        std::string faultyLine = line;
        faultyLine[at] = bad;
        checker.Print(faultyLine.c_str(), 5);
        ++faulty;
      }
    }
  }
  const std::vector<ContractChecker::Tally> tallies = checker.Tallies();
  ASSERT_EQ(tallies.size(), 1u) << checker.Summary();
  EXPECT_EQ(tallies[0].rule, Rule::ValidText);
  // The lengths leave 162 places, and three bad bytes at each make 486 breaches. A byte missed
  // anywhere, or a sound line counted, changes the number.
  EXPECT_EQ(tallies[0].count, faulty);
}

TEST(ContractChecker, ReportsTheFirstBreachOnceAndCountsTheRest) {
  std::vector<std::string> reports;
  ContractChecker checker([&](const std::string& line) { reports.push_back(line); });
  Session session(checker);
  session.Attach();
  session.c.Print("info one", 5);
  session.c.Print("info two", 5);
  session.c.Print("info three", 5);
  // Only the first line is reported, with its text quoted; the two after it just raise the count.
  EXPECT_EQ(reports, std::vector<std::string>{"DWarning: contract stream-prefix broken by "
                                              "PrintCallback: 'info one' begins with neither "
                                              "'stdout ' nor 'stderr '"});
  ASSERT_EQ(checker.Tallies().size(), 1u);
  EXPECT_EQ(checker.Tallies()[0].count, 3);
  EXPECT_EQ(checker.BreachCount(), 3);
  EXPECT_EQ(checker.Summary(),
            "contract: 1 rule broken, 3 breaches in all\n"
            "  stream-prefix: 3 times, first by PrintCallback: 'info one' begins with neither "
            "'stdout ' nor 'stderr '\n");
}

TEST(ContractChecker, ThreadsBreakingRulesAtOnceReportEachRuleOnce) {
  std::vector<std::string> reports;
  std::mutex mutex;
  ContractChecker checker([&](const std::string& line) {
    // The checker calls this on the thread that broke the rule, so the test guards its own vector.
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(line);
  });
  Session session(checker);
  session.Attach();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each line breaks two rules: it names no stream and carries 7 where 5 is expected. Four
      // threads with 1000 lines each make 8000 breaches.
      for (int i = 0; i < 1000; ++i) checker.Print("info x", 7);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(reports.size(), 2u);  // stream-prefix and callback-id
  EXPECT_EQ(checker.BreachCount(), 8000);
}

TEST(ContractChecker, PointsSentWhileNewPlotsAreDescribedAreHeldAgainstAPlotOfTheirOwn) {
  ContractChecker checker({});
  Session session(checker);
  session.Attach();
  TwoVectors records;
  // Described before the threads start, since otherwise an early point could arrive with no plot
  // to be held against.
  checker.InitData(&records.plot, 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Each thread counts from 0 to 19999 for itself, while the checker keeps one count per plot,
    // so the indexes clash.
    threads.emplace_back([&] { records.SendPoints(checker, 0, 20000); });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) checker.InitData(&records.plot, 5);
  });
  for (std::thread& thread : threads) thread.join();
  // Threads counting each on their own break the count of points, and nothing else: every point
  // was read against a whole plot, never one half replaced or already gone.
  for (const ContractChecker::Tally& tally : checker.Tallies()) {
    // The loop accepts an empty tally too, because how the threads interleave is left to chance.
    EXPECT_EQ(tally.rule, Rule::PointIndex) << checker.Summary();
  }
}

TEST(ContractChecker, PointsSentAsTheLibrarysThreadEndsAreStillChecked) {
  ContractChecker checker({});
  Session session(checker);
  session.Attach();
  TwoVectors records;
  checker.InitData(&records.plot, 5);
  // An object of the thread's own made before its first point is destroyed after what the
  // checker keeps of the thread, and sends the points of the thread's last plot on its way out.
  struct SendsOnTheWayOut {
    ContractChecker* checker;
    TwoVectors* records;
    ~SendsOnTheWayOut() {
      // Indexes 0 and 1 are right for the plot described last on this thread.
      records->SendPoints(*checker, 0, 2);
      // One point with index 9 where 2 is due: the single breach the test looks for, which shows
      // that points sent this late are still checked.
      records->SendPoints(*checker, 9, 10);
    }
  };
  std::thread([&] {
    // Thread-local objects are destroyed in the reverse order of their construction, so this line
    // has to stand before the first call into the checker.
    thread_local SendsOnTheWayOut last{&checker, &records};
    records.SendPoints(checker, 0, 3);
    checker.InitData(&records.plot, 5);  // the plot before is now the thread's alone
  }).join();
  const std::vector<ContractChecker::Tally> tallies = checker.Tallies();
  ASSERT_EQ(tallies.size(), 1u) << checker.Summary();
  EXPECT_EQ(tallies[0].rule, Rule::PointIndex);
  EXPECT_EQ(tallies[0].count, 1);
  // The 2 proves that the late points were counted on the new plot: the one before had already
  // reached 3.
  EXPECT_EQ(tallies[0].first, "DataCallback: pointIndex 9 where 2 was due");
}

TEST(ContractChecker, LogsEveryObservationAndBreachAsJsonLines) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const std::string path = directory.filePath(QStringLiteral("contract.jsonl")).toStdString();
  ContractChecker checker({});
  std::string error;
  ASSERT_TRUE(checker.OpenLog(path, &error)) << error;
  Session session(checker);
  session.Attach();
  char* lines[] = {Chars("* rc"), Chars("R1 1 0 1k"), nullptr};
  checker.CallBegins(EntryPoint::Corvex_Circ, static_cast<char**>(lines));
  checker.CallEnds(EntryPoint::Corvex_Circ, CallResult{0});
  session.Describe(kVectors);
  session.Point(1, kVectors);
  checker.Status("quote \" backslash \\ byte \xff", 5);
  checker.Status("1 k\xce\xa9\ttab\x01", 5);
  char* names[] = {Chars("time"), Chars("v\x02"), nullptr};
  checker.CallBegins(EntryPoint::Corvex_AllVecs, "tran1");
  checker.CallEnds(EntryPoint::Corvex_AllVecs, CallResult{static_cast<char**>(names)});
  std::string error2;
  EXPECT_TRUE(checker.CloseLog(&error2)) << error2;

  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  std::vector<QJsonObject> records;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    ASSERT_EQ(parseError.error, QJsonParseError::NoError) << line.toStdString();
    ASSERT_TRUE(document.isObject());
    records.push_back(document.object());
    EXPECT_TRUE(records.back().contains(QStringLiteral("t")));
    EXPECT_TRUE(records.back().contains(QStringLiteral("thread")));
  }
  auto find = [&](const char* key, const char* value) {
    for (const QJsonObject& record : records) {
      if (record.value(QLatin1String(key)).toString() == QLatin1String(value)) return record;
    }
    ADD_FAILURE() << "no record with " << key << " " << value;
    return QJsonObject();
  };
  EXPECT_EQ(find("call", "Corvex_Init_Sync").value(QStringLiteral("ident")).toInt(), 5);
  EXPECT_EQ(find("call", "Corvex_Circ").value(QStringLiteral("lines")).toVariant().toStringList(),
            (QStringList{QStringLiteral("* rc"), QStringLiteral("R1 1 0 1k")}));
  EXPECT_EQ(find("returned", "Corvex_Circ").value(QStringLiteral("result")).toInt(), 0);
  const QJsonObject point = find("callback", "DataCallback");
  EXPECT_EQ(point.value(QStringLiteral("pointIndex")).toInt(), 1);
  EXPECT_EQ(point.value(QStringLiteral("values")).toArray().size(), 3);
  // Valid UTF-8 is kept as it is; a byte that is not UTF-8 becomes the lone surrogate U+DCxx.
  std::vector<QString> statuses;
  for (const QJsonObject& record : records) {
    if (record.value(QStringLiteral("callback")) == QStringLiteral("StatusCallback")) {
      statuses.push_back(record.value(QStringLiteral("status")).toString());
    }
  }
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], QStringLiteral("quote \" backslash \\ byte ") + QChar(0xDCFF));
  EXPECT_EQ(statuses[1], QString::fromUtf8("1 k\xce\xa9\ttab\x01"));
  // A breach stands after the record that caused it.
  auto at = [&](const char* key, const char* value) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].value(QLatin1String(key)).toString() == QLatin1String(value)) return i;
    }
    return records.size();
  };
  std::size_t listBreach = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].value(QStringLiteral("in")) == QStringLiteral("Corvex_AllVecs")) listBreach = i;
  }
  EXPECT_LT(at("returned", "Corvex_AllVecs"), listBreach);
  EXPECT_LT(at("call", "Corvex_AllVecs"), at("returned", "Corvex_AllVecs"));
  const QJsonObject breach = find("breach", "point-index");
  EXPECT_EQ(breach.value(QStringLiteral("in")).toString(), QStringLiteral("DataCallback"));
  EXPECT_EQ(breach.value(QStringLiteral("detail")).toString(),
            QStringLiteral("pointIndex 1 where 0 was due"));
}

TEST(ContractChecker, ALogThatCannotBeWrittenStopsAndSaysWhyOnce) {
  std::vector<std::string> reported;
  ContractChecker checker([&](const std::string& line) { reported.push_back(line); });
  std::string error;
  ASSERT_TRUE(checker.OpenLog("/dev/full", &error)) << error;
  Session session(checker);
  session.Attach();
  session.Command("print v(2)");
  const std::string failure = "cannot write the log /dev/full: No space left on device";
  EXPECT_EQ(checker.LogFailure(), failure);
  EXPECT_FALSE(checker.CloseLog(&error));
  EXPECT_EQ(error, failure);
  EXPECT_EQ(reported, std::vector<std::string>{"DError: " + failure});
}

TEST(ContractChecker, ALogThatCannotBeOpenedSaysWhy) {
  ContractChecker checker({});
  std::string error;
  EXPECT_FALSE(checker.OpenLog("/nonexistent-directory/contract.jsonl", &error));
  // The system's text for ENOENT, as the missing directory keeps the file from being created.
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
