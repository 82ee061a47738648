// The library's contract with its host, through the bench's loader: callbacks and their order,
// the records, plots and vectors, commands, background runs, threads and unloading.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>

#include "host.h"

namespace corvex_test {
namespace {

// Reads a T at a byte offset, whatever the record's declared type, so a test can check the binary
// layout apart from the header's member names. memcpy avoids alignment and aliasing trouble; the
// record must hold sizeof(T) bytes at that offset.
template <class T>
T Field(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
  return value;
}

// Folds only neighbouring Data events into one; other kinds keep each occurrence, so a doubled
// Background shows. Print and Status are dropped first and cannot split a series of points:
// InitData, Data, Status, Data, Background gives InitData, Data, Background.
std::vector<Event::Kind> KindsOf(const std::vector<Event>& events) {
  std::vector<Event::Kind> kinds;
  for (const Event& e : events)
    if (e.kind != Event::Print && e.kind != Event::Status)
      if (kinds.empty() || kinds.back() != e.kind || e.kind != Event::Data) kinds.push_back(e.kind);
  return kinds;
}

// Keeps the order of arrival and any repeats, so a test can check the numbering as well as use the
// size as the count of points sent.
std::vector<int> PointIndexes(const std::vector<Event>& events) {
  std::vector<int> out;
  for (const Event& e : events)
    if (e.kind == Event::Data) out.push_back(e.number);
  return out;
}

// 1 ohm and 1 F give a time constant of 1 s, so v(2) follows 1 - e^-t from the discharged start
// that uic and ic=0 set. 0.2 s in steps of 1 ms makes 201 points, ending near 0.18127. Several
// tests and the command table rest on these numbers, so a change here must be carried into them.
std::vector<std::string> SmallRc() {
  return {"rc", "V1 1 0 1", "R1 1 2 1", "C1 2 0 1 ic=0", ".tran 1m 0.2 uic"};
}

TEST(Contract, ForegroundRunDescribesThePlotThenSendsEveryPoint) {
  Host host;
  ASSERT_EQ(host.Circ(SmallRc()), 0);
  ASSERT_EQ(host.Command("run"), 0);
  std::vector<Event> events = host.Events();
  EXPECT_EQ(KindsOf(events), (std::vector<Event::Kind>{Event::InitData, Event::Data}));
  std::vector<int> indexes = PointIndexes(events);
  // 0.2 s / 1 ms is 200 steps, and the point at time 0 makes 201.
  ASSERT_EQ(indexes.size(), 201u);
  for (int i = 0; i < 201; ++i) EXPECT_EQ(indexes[i], i);
  // A foreground run makes its callbacks on the thread that gave the command.
  for (const Event& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(host.Lines("stderr Error").size(), 0u);
  // Idle again once the run is over.
  std::string lastStatus;
  // Each status overwrites the one before, which leaves the last. It is taken from the raw events
  // because KindsOf leaves statuses out.
  for (const Event& e : events)
    if (e.kind == Event::Status) lastStatus = e.text;
  EXPECT_EQ(lastStatus, "--ready--");
  const std::vector<std::string> references = host.Lines("stderr Reference value : ");
  for (const std::string& line : references) {
    double t = std::strtod(line.c_str() + std::strlen("stderr Reference value : "), nullptr);
    EXPECT_TRUE(t >= 0.0 && t <= 0.2) << line;
  }
  // However short the run, the last reference value is where it ended.
  ASSERT_FALSE(references.empty());
  // The comparison is exact: the printed text must read back as the very double 0.2.
  EXPECT_EQ(
      std::strtod(references.back().c_str() + std::strlen("stderr Reference value : "), nullptr),
      0.2);
}

// A run that stores nothing before its start time still shows how far it has got from its
// first step on: the status and the reference value, before any point reaches the host.
TEST(Contract, ProgressIsShownBeforeTheStartTime) {
  Host host;
  std::vector<std::string> deck = BuiltInRc();
  deck[4] = ".tran 10u 3 2.9 uic";
  ASSERT_EQ(host.Circ(deck), 0);
  ASSERT_EQ(host.Command("run"), 0);
  std::vector<Event> events = host.Events();
  auto firstPoint = std::find_if(events.begin(), events.end(),
                                 [](const Event& e) { return e.kind == Event::Data; });
  ASSERT_NE(firstPoint, events.end());
  std::vector<std::string> statuses, references;
  const std::string reference = "stderr Reference value : ";
  for (auto e = events.begin(); e != firstPoint; ++e) {
    if (e->kind == Event::Status) statuses.push_back(e->text);
    if (e->kind == Event::Print && e->text.rfind(reference, 0) == 0)
      references.push_back(e->text.substr(reference.size()));
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().rfind("tran1 ", 0), 0u) << statuses.back();
  EXPECT_LT(std::strtod(statuses.back().c_str() + 6, nullptr), 2.9 / 3 * 100);
  ASSERT_FALSE(references.empty());
  EXPECT_EQ(references.front(), "0.000000e+00");  // the point at time 0, not stored
}

// Why a text the library handed over is not one a host may take (empty when it is): more than
// 64 KiB, not UTF-8, or a control character other than a tab.
std::string HostTextFault(const char* text) {
  if (!text) return "null";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t length = std::strlen(text);
  if (length > 64 * 1024) return std::to_string(length) + " bytes";
  for (size_t i = 0; i < length;) {
    const unsigned char c = bytes[i];
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "control character at " + std::to_string(i);
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || (n == 2 && c < 0xC2) || i + n > length)
      return "not UTF-8 at " + std::to_string(i);
    for (size_t k = 1; k < n; ++k)
      if ((bytes[i + k] & 0xC0) != 0x80) return "not UTF-8 at " + std::to_string(i);
    i += n;
  }
  return {};
}

// Whatever a netlist or a command holds, the texts the library hands over are ones a host may
// take: an over-long title or echo is cut on a character's boundary, bytes that are not UTF-8
// and control characters become '?'; a name the host would get back in a vector's name is
// refused instead, as it could not be looked up again once mended.
TEST(Contract, TextsHandedOverAreShortValidText) {
  Host host;
  std::vector<std::string> descriptionTexts;
  host.onInitData = [&](PlotDescription* plot) {
    descriptionTexts = {plot->text1, plot->text2, plot->text3, plot->plotLabel};
    for (int i = 0; i < plot->vectorCount; ++i) descriptionTexts.push_back(plot->vectors[i]->name);
  };
  // 100 KB of a three-byte character, a Latin-1 'e' with an acute accent, a bell.
  std::string longTitle;
  for (int i = 0; i < 34000; ++i) longTitle += "\xe2\x82\xac";
  const std::string title = "caf\xe9 \x07" + longTitle;
  ASSERT_EQ(host.Circ({title, "V1 1 0 1", "R1 1 2 1", "C1 2 0 1 ic=0", ".tran 0.1 1 uic"}), 0);
  ASSERT_EQ(host.Command("run"), 0);
  ASSERT_EQ(host.Command("listing"), 0);
  ASSERT_EQ(host.Command("echo " + title), 0);
  ASSERT_EQ(host.Command("print v(" + std::string(70000, 'x') + "\xff)"), 1);
  // Names that could not be handed over as they are: a node's too long, an element's and a
  // node's not UTF-8; each fails the load with its line.
  EXPECT_EQ(host.Circ({"t", "V1 1 0 1", "R1 1 " + std::string(70000, 'n') + " 1", ".tran 1 2"}), 1);
  EXPECT_TRUE(host.HasLine("stderr Error: line 3: node name 'nnnn", "longer than 65533 bytes"));
  EXPECT_EQ(host.Circ({"t", "V1 1 0 1", "R\xe9 1 0 1", ".tran 1 2"}), 1);
  EXPECT_TRUE(host.HasLine("stderr Error: line 3: element name 'R?'", "not UTF-8"));
  EXPECT_EQ(host.Circ({"t", "V1 n\x01 0 1", "R1 n\x01 0 1", ".tran 1 2"}), 1);
  EXPECT_TRUE(host.HasLine("stderr Error: line 2: node name 'n?'", "control character"));

  ASSERT_EQ(descriptionTexts.size(), 8u);
  for (const std::string& text : descriptionTexts) EXPECT_EQ(HostTextFault(text.c_str()), "");
  // The title is kept up to the limit, whole characters only, the bad bytes replaced.
  EXPECT_EQ(descriptionTexts[0].substr(0, 6), "caf? ?");
  EXPECT_GT(descriptionTexts[0].size(), 64u * 1024 - 3);
  EXPECT_EQ(descriptionTexts[0].substr(descriptionTexts[0].size() - 3), "\xe2\x82\xac");
  size_t cutLines = 0;
  for (const Event& e : host.Events()) {
    if (e.kind != Event::Print && e.kind != Event::Status) continue;
    EXPECT_EQ(HostTextFault(e.text.c_str()), "") << e.text.substr(0, 60);
    if (e.text.size() > 64 * 1024 - 4) ++cutLines;
  }
  EXPECT_GE(cutLines, 3u);  // the listing's title, the echo and the print's error
  for (const std::string& plot : host.AllPlots()) {
    EXPECT_EQ(HostTextFault(plot.c_str()), "");
    for (const std::string& vector : host.AllVecs(plot))
      EXPECT_EQ(HostTextFault(vector.c_str()), "");
  }
}

// Fields are read by byte offset on purpose, since a host built apart from the library sees only
// the layout. The offsets are those of 8-byte pointers: in the plot description, the name pointer
// at 24 fills 8 bytes and the count follows at 32.
TEST(Contract, RecordsCarryTheirFieldsAtTheBoundaryOffsets) {
  Host host;
  std::vector<std::string> described;
  int plotVectors = -1;
  std::string label;
  host.onInitData = [&](PlotDescription* plot) {
    label = Field<char*>(plot, 24);
    plotVectors = Field<int>(plot, 32);
    auto vectors = Field<VectorDescription**>(plot, 40);
    for (int i = 0; i < plotVectors; ++i) described.push_back(Field<char*>(vectors[i], 8));
  };
  std::vector<std::string> valueNames;
  std::vector<bool> scales;
  int firstIndex = -1;
  double lastTime = -1;
  host.onData = [&](StepValues* step, int count) {
    // Names and scale flags are gathered at point 0 alone; otherwise the lists would grow by six
    // entries a point and match nothing. The time is overwritten at every point, so the last one
    // remains.
    auto values = Field<VectorValue**>(step, 8);
    if (Field<int>(step, 4) == 0) {
      firstIndex = 0;
      for (int i = 0; i < count; ++i) {
        valueNames.push_back(Field<char*>(values[i], 0));
        scales.push_back(Field<bool>(values[i], 24));
      }
    }
    lastTime = Field<double>(values[0], 8);
  };
  ASSERT_EQ(host.Circ(BuiltInRc()), 0);
  // The times given with the command replace those of the deck: 10 ms / 10 us is 1000 steps, hence
  // the length of 1001 checked below.
  ASSERT_EQ(host.Command("tran 10u 10m uic"), 0);
  EXPECT_EQ(label, "tran1");
  std::vector<std::string> expected{"time", "v(1)", "v(2)", "v(11)", "i(v1)", "i(v2)"};
  EXPECT_EQ(plotVectors, 6);
  EXPECT_EQ(described, expected);
  EXPECT_EQ(valueNames, expected);
  // Only the time vector is marked as the scale, and it comes first, which is why values[0] can be
  // read as the time above.
  EXPECT_EQ(scales, (std::vector<bool>{true, false, false, false, false, false}));
  EXPECT_EQ(firstIndex, 0);
  EXPECT_EQ(lastTime, 0.01);
  VectorData* v = host.Vector("tran1.v(2)");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Field<int>(v, 32), 1001);
}

TEST(Contract, PlotsAndVectorsAreNamedAndFound) {
  Host host;
  EXPECT_EQ(host.CurPlot(), "const");
  EXPECT_EQ(host.AllPlots(), std::vector<std::string>{"const"});
  std::vector<double> pi = host.Values("const.pi");
  ASSERT_EQ(pi.size(), 1u);
  EXPECT_DOUBLE_EQ(pi[0], std::numbers::pi);
  ASSERT_EQ(host.Circ(SmallRc()), 0);
  ASSERT_EQ(host.Command("run"), 0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_EQ(host.CurPlot(), "tran2");
  EXPECT_EQ(host.AllPlots(), (std::vector<std::string>{"const", "tran1", "tran2"}));
  EXPECT_EQ(host.AllVecs("tran1"), (std::vector<std::string>{"time", "v(1)", "v(2)", "i(v1)"}));
  EXPECT_TRUE(host.AllVecs("nosuch").empty());
  for (const char* name : {"v(2)", "V(2)", "tran1.v(2)", "TRAN2.v(2)"}) {
    VectorData* v = host.Vector(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->length, 201) << name;
    EXPECT_STREQ(v->name, "v(2)");
  }
  for (const char* name : {"v(3)", "tran9.v(2)", "", "pi"}) EXPECT_EQ(host.Vector(name), nullptr);
  ASSERT_EQ(host.Command("setplot tran1"), 0);
  EXPECT_EQ(host.CurPlot(), "tran1");
  ASSERT_EQ(host.Command("destroy tran1"), 0);
  EXPECT_EQ(host.CurPlot(), "tran2");
  EXPECT_EQ(host.Command("destroy const"), 1);
  ASSERT_EQ(host.Command("destroy all"), 0);
  EXPECT_EQ(host.AllPlots(), std::vector<std::string>{"const"});
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_EQ(host.CurPlot(), "tran3");  // names are not reused
}

TEST(Contract, ReturnedTextsStayValidUntilTheNextCallOfTheSameEntryPoint) {
  Host host;
  ASSERT_EQ(host.Circ(SmallRc()), 0);
  ASSERT_EQ(host.Command("run"), 0);
  // The pointer is held across the calls below. None of them may be another Vector lookup, because
  // that would be the next call of the same entry point and could replace the answer.
  VectorData* v = host.Vector("v(2)");
  ASSERT_NE(v, nullptr);
  std::vector<std::string> plots = host.AllPlots();
  // Other entry points, a new plot and a destroyed one leave the earlier answer intact.
  ASSERT_EQ(host.Command("run"), 0);
  host.AllVecs("tran2");
  // This removes the very plot the answer may have come from or been compared with; the name,
  // length and values read afterwards must still be there.
  ASSERT_EQ(host.Command("destroy tran1"), 0);
  EXPECT_STREQ(v->name, "v(2)");
  EXPECT_EQ(v->length, 201);
  // Index 200 is the last of the 201 points, at t = 0.2.
  EXPECT_NEAR(v->realData[200], 1 - std::exp(-0.2), 1e-6);
}

TEST(Contract, QuitAsksToBeUnloadedAsANoteAndFails) {
  Host host;
  EXPECT_EQ(host.Command("quit"), 1);
  std::vector<Event> events = host.Events();
  auto exit = std::find_if(events.begin(), events.end(),
                           [](const Event& e) { return e.kind == Event::Exit; });
  // This must stop the test when no exit was recorded, as the iterator is dereferenced right
  // after.
  ASSERT_NE(exit, events.end());
  EXPECT_FALSE(exit->flag);  // not at once
  EXPECT_TRUE(exit->flag2);  // as a note
  EXPECT_EQ(exit->ident, 5);
}

// The host unloads the library on quit's answer: a background run must have stopped by then,
// whether quit comes from another thread or from the run's own callback.
TEST(Contract, QuitHaltsTheBackgroundRunBeforeAskingToBeUnloaded) {
  for (const bool fromTheRun : {false, true}) {
    SCOPED_TRACE(fromTheRun ? "from the run's callback" : "from another thread");
    Host host;
    ASSERT_EQ(host.Circ(BuiltInRc()), 0);
    std::atomic<bool> quitting{false};
    if (fromTheRun) {
      host.onData = [&](StepValues* step, int) {
        if (step->pointIndex == 20) {
          EXPECT_EQ(host.Command("quit"), 1);
        }
      };
      ASSERT_EQ(host.Command("bg_run"), 0);
      host.WaitBackgroundDone();
    } else {
      host.gate.Arm(20);
      ASSERT_EQ(host.Command("bg_run"), 0);
      host.gate.WaitReached();
      std::thread quitter([&] {
        quitting = true;
        EXPECT_EQ(host.Command("quit"), 1);
        EXPECT_FALSE(host.Running());  // quit has waited for the thread
      });
      while (!quitting) std::this_thread::yield();
      host.gate.Release();
      quitter.join();
    }
    std::vector<Event> events = host.Events();
    auto exit = std::find_if(events.begin(), events.end(),
                             [](const Event& e) { return e.kind == Event::Exit; });
    ASSERT_NE(exit, events.end());
    // The run stopped right after the point it was at, whatever came after quit.
    const size_t points = PointIndexes(events).size();
    EXPECT_LT(points, 300001u);
    if (!fromTheRun) {
      auto done = std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.kind == Event::Background && e.flag;
      });
      EXPECT_LT(done - events.begin(), exit - events.begin()) << "asked before the run ended";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(PointIndexes(host.Events()).size(), points) << "the run went on";
    EXPECT_TRUE(host.HasLine("stdout tran1: halted at time", ""));
  }
}

// The deck's own commands run as part of "source", so their outcome becomes its result: quit
// fails, hence the 1 expected from a deck that loads well. The lines before quit must have printed
// and the one after it must not.
TEST(Contract, ControlSectionRunsAfterLoadingAndQuitEndsIt) {
  auto dir = FreshTempDir("corvex_control_test");
  std::ofstream(dir / "deck.cir") << "deck\nV1 1 0 2\nR1 1 0 1k\n.tran 1m 3m\n.control\nrun\n"
                                     "print v(1) i(v1)\necho done\nquit\necho never\n.endc\n.end\n";
  Host host;
  ASSERT_EQ(host.Command("set sourcepath = ( . " + dir.string() + "/ )"), 0);
  EXPECT_EQ(host.Command("source deck.cir"), 1);
  EXPECT_TRUE(host.HasLine("stdout", "v(1) = 2.000000e+00"));
  // Current is counted into the source's positive terminal, so a source that delivers 2 V / 1k
  // shows -2 mA.
  EXPECT_TRUE(host.HasLine("stdout", "i(v1) = -2.000000e-03"));
  EXPECT_TRUE(host.HasLine("stdout done", ""));
  EXPECT_FALSE(host.HasLine("stdout never", ""));
  // 3 ms in steps of 1 ms gives 4 points, which also shows that the run inside the control section
  // happened once.
  EXPECT_EQ(PointIndexes(host.Events()).size(), 4u);
  std::filesystem::remove_all(dir);
}

TEST(Contract, SourcePathEntriesMayHoldBlanks) {
  // The bench sends the directory of a chosen file unquoted, blanks and all.
  auto dir = FreshTempDir("corvex path test") / "a b";
  // The inner directory "a b" is not yet there, only its parent is prepared. Both parts of the
  // path hold blanks.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "deck.cir") << "deck\nV1 1 0 3\nR1 1 0 1k\n.tran 1m 2m\n.end\n";
  Host host;
  ASSERT_EQ(host.Command("set sourcepath = ( . " + dir.string() + "/ )"), 0);
  EXPECT_EQ(host.Command("source deck.cir"), 0);
  ASSERT_EQ(host.Command("run"), 0);
  EXPECT_EQ(host.Values("v(1)").back(), 3.0);
  // Removes the parent, so that the outer temporary directory goes along with the inner one.
  std::filesystem::remove_all(dir.parent_path());
}

TEST(Contract, AFileThatSourcesItselfStopsAtTheNestingLimit) {
  auto dir = FreshTempDir("corvex_loop_test");
  std::string file = (dir / "loop.cir").string();
  // Sourcing the file runs its control section, which sources the file again. The full path makes
  // it be found at every depth without a source path.
  std::ofstream(file) << "loop\n.control\nsource " << file << "\n.endc\n";
  Host host;
  // The failure at the deepest level has to come back through all the outer ones to the first
  // command.
  EXPECT_EQ(host.Command("source " + file), 1);
  EXPECT_TRUE(host.HasLine("stderr Error: source: files nested more than 16 deep", ""));
  std::filesystem::remove_all(dir);
}

struct CommandCase {
  const char* command;
  int result;
  const char* line;  // a print line that must appear (prefix match), or empty
};

class Commands : public testing::TestWithParam<CommandCase> {};

// Each case gets a fresh host with SmallRc loaded and run once, which is where the expected tran1,
// 201 and 1.8126 come from. The setup's events are cleared, so a line that matches can only be the
// tested command's.
TEST_P(Commands, GiveTheirResultAndLines) {
  Host host;
  ASSERT_EQ(host.Circ(SmallRc()), 0);
  ASSERT_EQ(host.Command("run"), 0);
  host.ClearEvents();
  const CommandCase& c = GetParam();
  EXPECT_EQ(host.Command(c.command), c.result) << c.command;
  // An empty expected line means that none is checked, not that the command must be silent.
  if (*c.line) {
    EXPECT_FALSE(host.Lines(c.line).empty()) << c.command;
  }
  // A failure always comes with an error line.
  if (c.result == 1) {
    EXPECT_FALSE(host.Lines("stderr Error: ").empty()) << c.command;
  }
}

// Expected lines are prefixes: "1.8126" matches the printed 1 - e^-0.2 = 1.81269e-01 without
// fixing its last digits. bg_halt with nothing running succeeds with a note, while bg_resume with
// nothing halted is a failure. For "tran 1p 1", 1 s / 1 ps gives the 1e+12 points in the message.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    testing::Values(
        CommandCase{"", 0, ""}, CommandCase{"echo hello  world", 0, "stdout hello  world"},
        CommandCase{"print v(2)", 0, "stdout v(2) = 1.8126"},
        CommandCase{"print tran1.v(1) v(2)", 0, "stdout v(1) = 1.000000e+00"},
        CommandCase{"print v(9)", 1, "stderr Error: print: no vector 'v(9)'"},
        CommandCase{"print", 1, ""}, CommandCase{"display", 0, "stdout     v(2), real, 201 long"},
        CommandCase{"setplot", 0, "stdout   * tran1"}, CommandCase{"setplot nosuch", 1, ""},
        CommandCase{"listing", 0, "stdout 2 : V1 1 0 1"}, CommandCase{"help", 0, "stdout bg_run"},
        CommandCase{"set x = 3", 0, ""},
        CommandCase{"frobnicate", 1, "stderr Error: unknown command 'frobnicate'"},
        CommandCase{"bg_halt", 0, "stdout bg_halt: no background run is on"},
        CommandCase{"bg_resume", 1, ""}, CommandCase{"source /nonexistent.cir", 1, ""},
        CommandCase{"tran 0 1", 1, "stderr Error: tran: the time step must be greater than 0"},
        CommandCase{"tran 1p 1", 1, "stderr Error: tran: the run would make 1e+12 points"},
        CommandCase{"run now", 1, ""}, CommandCase{"destroy", 1, ""},
        CommandCase{"remcirc", 0, ""}));

TEST(Contract, ATranCommandIsCheckedForTheStepsItsSourcesCornersAdd) {
  Host host;
  ASSERT_EQ(host.Circ({"pulse", "V1 1 0 PULSE(0 1 1u 1u 1u 4u 10u)", "R1 1 2 1k", "C1 2 0 1n",
                       ".tran 1u 30u"}),
            0);
  // With the suffix t for 1e12, the grid has a single step and the points alone would pass. The
  // pulse has 4 corners in each period of 10 us: 1e12 s / 10 us is 1e17 periods, hence 4e+17
  // steps.
  EXPECT_EQ(host.Command("tran 1t 1t"), 1);
  EXPECT_FALSE(host.Lines("stderr Error: tran: the run would take 4e+17 steps").empty());
  // 100 grid steps and some 40 corners are far below the limit, so the refusal before has not
  // spoiled the circuit.
  EXPECT_EQ(host.Command("tran 1u 100u"), 0);
  // The one error is that of the refused command; the accepted run adds none.
  EXPECT_EQ(host.Lines("stderr Error").size(), 1u);
}

TEST(Contract, HelpListsEveryCommandOnceInTheTablesOrder) {
  Host host;
  ASSERT_EQ(host.Command("help"), 0);
  std::vector<std::string> listed;
  for (const std::string& line : host.Lines("stdout ")) {
    // Cuts the 7 characters of "stdout " and then keeps the text up to the first blank, which is
    // the command's name without its arguments. A form with no blank is kept whole.
    std::string form = line.substr(7);
    listed.push_back(form.substr(0, form.find(' ')));
  }
  // The whole list is compared, so a command added, dropped or moved in the help needs the same
  // change here.
  EXPECT_EQ(listed, (std::vector<std::string>{"source", "set", "run", "tran", "bg_run", "bg_halt",
                                              "bg_resume", "echo", "print", "display", "setplot",
                                              "listing", "remcirc", "destroy", "help", "quit"}));
  // Every listed command is one the interpreter knows.
  host.ClearEvents();
  // Most of these fail for want of arguments or a circuit, and that is fine: only the
  // unknown-command error counts. quit is left out because it asks the host to unload the library.
  for (const std::string& name : listed)
    if (name != "quit" && name != "bg_run") host.Command(name);
  EXPECT_FALSE(host.HasLine("stderr Error: unknown command", ""));
}

TEST(Contract, NullAndEmptyInputsFailCleanly) {
  Host host;
  EXPECT_EQ(host.Circ({}), 1);
  EXPECT_FALSE(host.Lines("stderr Error: the netlist has no lines").empty());
  EXPECT_EQ(host.Command("run"), 1);  // no circuit
  EXPECT_EQ(host.Command("listing"), 1);
  // The first line is taken as the title, so this loads as a circuit, but there is no analysis for
  // the run to carry out.
  ASSERT_EQ(host.Circ({"only a title"}), 0);
  EXPECT_EQ(host.Command("run"), 1);
}

// Bad netlists: an error naming the line, a result of 1, and the library still works after.
struct BadDeck {
  std::vector<std::string> lines;
  const char* error;  // text after "stderr Error: "
};

class BadNetlists : public testing::TestWithParam<BadDeck> {};

// The good deck goes through the same host after the refusal, which shows that a rejected netlist
// leaves nothing behind that would upset the next one.
TEST_P(BadNetlists, AreRefusedNamingTheLine) {
  Host host;
  EXPECT_EQ(host.Circ(GetParam().lines), 1);
  EXPECT_TRUE(host.HasLine("stderr Error: ", GetParam().error)) << "expected: " << GetParam().error;
  ASSERT_EQ(host.Circ(SmallRc()), 0);
  EXPECT_EQ(host.Command("run"), 0);
}

// Two kinds of case need care when edited. A current source does not tie down a node, so '5'
// floats although I2 reaches it. The pulse of 10 ns has 4 corners a period: over 10 s that is 1e9
// periods and 4e+09 steps, though ".tran 1 10" stores only 11 points.
INSTANTIATE_TEST_SUITE_P(
    Table, BadNetlists,
    testing::Values(
        BadDeck{{"t", "V1 1 0 1", "R1 1 0"}, "line 3: R1: missing value"},
        BadDeck{{"t", "V1 1 0", "R1 1 0 1"}, "line 2: V1: missing value"},
        BadDeck{{"t", "V1 1 0 1", "C1 1 0 1 ic="}, "line 3: C1: unexpected 'ic'"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1x2"}, "line 3: R1: '1x2' is not a number"},
        BadDeck{{"t", "V1 1 0 1", "Q1 1 2 0 npn"}, "line 3: unknown element type 'Q' in 'Q1'"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1", "R2 2 3 1"}, "line 4: node '2' is floating"},
        BadDeck{{"t", "I1 0 1 1m", "R1 1 0 1", "I2 0 5 1m"}, "line 4: node '5' is floating"},
        BadDeck{{"t", "V1 1 0 1", "V2 1 0 2", "R1 1 0 1"},
                "line 3: V2 closes a loop of voltage sources"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1", ".tran 0 1"},
                "line 4: .tran: the time step must be greater than 0"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1", ".tran -1u 1"},
                "line 4: .tran: the time step must be greater than 0"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1", ".tran 1p 1"},
                "line 4: .tran: the run would make 1e+12 points; a run makes at most 1e+08"},
        // Few points, but every corner of the pulse is a step of its own.
        BadDeck{{"t", "V1 1 0 PULSE(0 1 0 1n 1n 3n 10n)", "R1 1 0 1", ".tran 1 10"},
                "line 4: .tran: the run would take 4e+09 steps with its sources' corners; a run "
                "takes at most 1e+08"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1", ".tran 1u"}, "line 4: .tran: missing value"},
        BadDeck{{"t", "V1 1 0 1", "D1 1 0 nomodel"}, "line 3: D1: no .model nomodel"},
        BadDeck{{"t", "V1 1 0 PWL(0 0 1m 1 1m 2)", "R1 1 0 1"},
                "line 2: V1: PWL times must increase"},
        BadDeck{{"t", "V1 1 0 PULSE(0 1 2", "R1 1 0 1"}, "line 2: V1: missing ')'"},
        BadDeck{{"t", "V1 1 0 PULSE 0 1)", "R1 1 0 1"}, "line 2: V1: unexpected ')'"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 k"}, "line 3: R1: 'k' is not a number"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1e999"}, "line 3: R1: '1e999' is not a number"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1", ".model dm D(IS="},
                "line 4: .model dm: expected NAME=VALUE at 'IS'"},
        BadDeck{{"t", "V1 1 0 1", "R1 1 0 1", "r1 1 0 2"},
                "line 4: r1: the name is already used at line 3"},
        BadDeck{{"t", "+ R1 1 0 1"}, "line 2: a continuation line"},
        BadDeck{{"t", "V1 1 0 EXTERNAL", "R1 1 0 0"}, "line 3: R1: the resistance must not be 0"}));

// A line of separators alone, handed over as a line array and read from a file: commas and
// blanks are a blank line; a line that starts with "(", ")" or "=" names no element.
struct SeparatorLine {
  const char* text;
  const char* error;  // text after "stderr Error: " naming the line, or empty: ignored
};

class SeparatorLines : public testing::TestWithParam<SeparatorLine> {};

TEST_P(SeparatorLines, AreBlankOrRefusedNamingTheLine) {
  const SeparatorLine& c = GetParam();
  const std::vector<std::string> deck{"t", "V1 1 0 1", c.text, "R1 1 0 1", ".tran 1m 2m"};
  // ctest runs the cases at once, each in a process of its own.
  const std::filesystem::path dir = FreshTempDir("corvex_separator_test_");
  std::string file = (dir / "deck.cir").string();
  {
    std::ofstream out(file);
    for (const std::string& line : deck) out << line << "\n";
  }
  Host host;
  const int expected = *c.error ? 1 : 0;
  EXPECT_EQ(host.Circ(deck), expected) << "'" << c.text << "'";
  EXPECT_EQ(host.Command("source " + file), expected) << "'" << c.text << "'";
  if (*c.error) {
    EXPECT_TRUE(host.HasLine("stderr Error: line 3: ", c.error)) << "'" << c.text << "'";
    EXPECT_TRUE(host.HasLine("stderr Error: " + file + " line 3: ", c.error)) << c.text;
  } else {
    EXPECT_TRUE(host.Lines("stderr Error").empty()) << "'" << c.text << "'";
    EXPECT_EQ(host.Command("run"), 0);
    EXPECT_EQ(host.Values("v(1)").back(), 1.0);
  }
  std::filesystem::remove_all(dir);
}

// Leading blanks and commas are skipped before the first character is judged, so ",=," is refused
// for its '=' and "(,)" for its '('. A quoted empty name is refused too, and quoted back as it was
// written.
INSTANTIATE_TEST_SUITE_P(
    Table, SeparatorLines,
    testing::Values(SeparatorLine{",", ""}, SeparatorLine{" , ,, ", ""}, SeparatorLine{"\t,\t", ""},
                    SeparatorLine{"=", "starts with '='"}, SeparatorLine{" = ", "starts with '='"},
                    SeparatorLine{"( )", "starts with '('"}, SeparatorLine{"(", "starts with '('"},
                    SeparatorLine{")", "starts with ')'"}, SeparatorLine{",=,", "starts with '='"},
                    SeparatorLine{"=()", "starts with '='"},
                    SeparatorLine{"(,)", "starts with '('"},
                    SeparatorLine{"= R2 1 0 1", "starts with '='"},
                    SeparatorLine{"\"\" 1 0 1", "starts with '\"\"'"}));

TEST(Contract, ContinuationLinesAndCommentsAndSuffixes) {
  Host host;
  // The title would clash with nothing only if it is not read as an element, and R9 would leave
  // node 9 floating if reading went on past .END. The "+" line supplies V1's value, and letters
  // after a number or its suffix, as in 10V, 1kOhm and 10uF, do not change it.
  ASSERT_EQ(host.Circ({"title line: R1 1 0 1 is not an element", "* a comment", "", "V1 1 0",
                       "+ DC 10V", "R1 1 2 1kOhm", "RLOAD 2 GND 3K", "c1 2 0 10uF", ".TRAN 1m 2m",
                       ".END", "R9 9 9 9"}),
            0);
  ASSERT_EQ(host.Command("run"), 0);
  // The divider gives 10 V * 3k / (1k + 3k) = 7.5 V; at the operating point the capacitor carries
  // no current.
  EXPECT_NEAR(host.Values("v(2)").back(), 7.5, 1e-9);
}

TEST(Contract, BackgroundRunReportsItsThreadAndCanBeQueriedWhileItRuns) {
  Host host;
  ASSERT_EQ(host.Circ(BuiltInRc()), 0);
  // A callback may call back in: at point 200 the vector holds the 201 points so far.
  int lengthAt200 = -1;
  // The lookup is made from the run's own thread, inside a callback, so the library has to allow
  // the call back in. The new point must be stored before the host hears of it: index 200 gives a
  // length of 201.
  host.onData = [&](StepValues* step, int) {
    if (step->pointIndex == 200) lengthAt200 = host.Vector("v(2)")->length;
  };
  // Armed before the start, since a run already under way could pass point 10 before the gate was
  // set.
  host.gate.Arm(10);
  ASSERT_EQ(host.Command("bg_run"), 0);
  host.gate.WaitReached();
  // Held at point 10: the run is on, 11 points are stored, and the circuit cannot change.
  EXPECT_TRUE(host.Running());
  VectorData* v = host.Vector("v(2)");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->length, 11);
  // Whatever would start a run or alter the circuit or the plots is refused while the run is held;
  // printing a vector is still allowed.
  for (const char* command : {"run", "bg_run", "bg_resume", "tran 1m 1", "remcirc",
                              "source whatever.cir", "destroy all", "destroy tran1"})
    EXPECT_EQ(host.Command(command), 1) << command;
  EXPECT_EQ(host.Circ(SmallRc()), 1);
  EXPECT_EQ(host.Command("print v(2)"), 0);
  host.gate.Release();
  host.WaitBackgroundDone();
  std::vector<Event> events = host.Events();
  EXPECT_EQ(KindsOf(events), (std::vector<Event::Kind>{Event::Background, Event::InitData,
                                                       Event::Data, Event::Background}));
  // The flag of a Background event is true when the run is off, so the event that opens the run
  // must carry false.
  EXPECT_FALSE(events.front().kind == Event::Background && events.front().flag);
  std::vector<int> indexes = PointIndexes(events);
  // 3 s in steps of 10 us is 300000 steps, and so 300001 points.
  ASSERT_EQ(indexes.size(), 300001u);
  EXPECT_EQ(indexes.front(), 0);
  EXPECT_EQ(indexes.back(), 300000);
  // The commands refused above print on the calling thread, so prints and statuses are left out of
  // the check that callbacks come from the background thread.
  for (const Event& e : events) {
    if (e.kind != Event::Print && e.kind != Event::Status) {
      EXPECT_NE(e.thread, std::this_thread::get_id());
    }
  }
  // The last callback is the background state; the run is off by then.
  const Event* last = nullptr;
  // Walks to the end to keep the last event that counts, as a print or a status may still follow
  // it.
  for (const Event& e : events)
    if (e.kind != Event::Print && e.kind != Event::Status) last = &e;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->kind, Event::Background);
  EXPECT_TRUE(last->flag);
  EXPECT_FALSE(host.Running());
  EXPECT_EQ(host.Vector("v(2)")->length, 300001);
  EXPECT_EQ(lengthAt200, 201);
}

// Another thread copies a vector again and again while the background run adds to it: every copy
// is a whole prefix of the run, each row complete, and the lengths only grow.
TEST(Contract, VectorCopiedWhileTheRunAddsToItHoldsWholeRows) {
  Host host;
  ASSERT_EQ(host.Circ(BuiltInRc()), 0);
  // Holding the run at point 1000 makes sure that it has begun and has rows to copy when the loop
  // starts.
  host.gate.Arm(1000);
  ASSERT_EQ(host.Command("bg_run"), 0);
  host.gate.WaitReached();
  host.gate.Release();
  int last = 0;
  bool running = true;
  while (running) {
    // The state is read before the copy, so when it turns false one more copy is still made and
    // checked, this one of the finished run.
    running = host.Running();
    std::vector<double> time = host.Values("time");
    ASSERT_GE(static_cast<int>(time.size()), last);
    last = static_cast<int>(time.size());
    // Row k belongs at k * 10 us. A row counted before it was filled, or one lost while the
    // storage grew, would break the sequence.
    for (size_t k = 0; k < time.size(); ++k)
      ASSERT_NEAR(time[k], static_cast<double>(k) * 10e-6, 1e-12) << k << " of " << time.size();
  }
  host.WaitBackgroundDone();
  EXPECT_EQ(host.Vector("time")->length, 300001);
}

// A host that halves every step makes twice the points the run set out to store: the plot grows
// past what it reserved, from memory of one kind into the other and within one, and keeps every
// point.
TEST(Contract, PlotGrowsPastThePointsTheRunExpected) {
  // The run expects 100001 points for 0.1 s and 200001 for 0.2 s, and gets 200001 and 400001.
  for (const char* stop : {"0.1", "0.2"}) {
    SCOPED_TRACE(stop);
    Host host;
    // The threshold lies between the full step of 1 us and the halved one of 0.5 us, so a step
    // already halved is left alone.
    host.onSync = [](double, double* step) {
      if (*step > 0.75e-6) *step = 0.5e-6;
    };
    ASSERT_EQ(host.Circ({"rc", "V1 1 0 1", "R1 1 2 1k", "C1 2 0 1u",
                         ".tran 1u " + std::string(stop) + " uic"}),
              0);
    ASSERT_EQ(host.Command("run"), 0);
    // The quotient is rounded because it need not come out as a whole number in floating point;
    // truncating it could lose a step.
    const size_t points = 2 * static_cast<size_t>(std::lround(std::stod(stop) / 1e-6)) + 1;
    std::vector<double> time = host.Values("time"), v = host.Values("v(2)");
    ASSERT_EQ(time.size(), points);
    ASSERT_EQ(v.size(), points);
    EXPECT_EQ(PointIndexes(host.Events()).size(), points);
    for (size_t k = 0; k < points; ++k) {
      ASSERT_NEAR(time[k], static_cast<double>(k) * 0.5e-6, 1e-12) << k;
      // 1k and 1 uF give the time constant of 1 ms.
      ASSERT_NEAR(v[k], 1.0 - std::exp(-time[k] / 1e-3), 1e-6) << k;
    }
  }
}

// Every value a point hands the host is the value its plot keeps, in the same order, for rows of
// every size (a large row is written past the cache, two values at a time, from either
// alignment; a row of a few values goes straight through when its unknowns come first in the
// solution, as they do unless an inductor's current lies between the sources'): an RC ladder of
// the given sections, with a second source whose current is stored, behind a resistor and maybe
// an inductor.
TEST(Contract, EveryPointReachesTheHostAndThePlotAlike) {
  const struct {
    int sections;
    bool inductor;
  } cases[] = {{1, false}, {1, true},    {3, false},  {40, false},
               {40, true}, {300, false}, {301, false}};
  for (const auto [sections, inductor] : cases) {
    SCOPED_TRACE(std::to_string(sections) + (inductor ? " with an inductor" : ""));
    std::vector<std::string> lines{"ladder", "V1 1 0 1"};
    for (int k = 1; k <= sections; ++k) {
      lines.push_back("R" + std::to_string(k) + " " + std::to_string(k) + " " +
                      std::to_string(k + 1) + " 1");
      lines.push_back("C" + std::to_string(k) + " " + std::to_string(k + 1) + " 0 1u");
    }
    const std::string near = inductor ? "mid" : "end";
    lines.push_back("R0 " + std::to_string(sections + 1) + " " + near + " 10");
    if (inductor) lines.push_back("L0 mid end 1u");
    lines.push_back("V2 end 0 0.5");
    lines.push_back(".tran 1u 40u uic");
    Host host;
    std::vector<std::string> names;
    std::vector<std::vector<double>> sent;  // by point, in the plot's order
    host.onInitData = [&](PlotDescription* plot) {
      for (int i = 0; i < plot->vectorCount; ++i) names.push_back(plot->vectors[i]->name);
    };
    host.onData = [&](StepValues* step, int count) {
      std::vector<double> row;
      for (int i = 0; i < count; ++i) row.push_back(step->values[i]->value);
      sent.push_back(std::move(row));
    };
    ASSERT_EQ(host.Circ(lines), 0);
    ASSERT_EQ(host.Command("run"), 0);
    // time, the nodes, two currents
    ASSERT_EQ(names.size(), static_cast<size_t>(sections) + (inductor ? 6 : 5));
    ASSERT_EQ(sent.size(), 41u);
    for (size_t v = 0; v < names.size(); ++v) {
      std::vector<double> kept = host.Values(names[v]);
      ASSERT_EQ(kept.size(), sent.size()) << names[v];
      for (size_t p = 0; p < sent.size(); ++p)
        ASSERT_EQ(std::bit_cast<uint64_t>(kept[p]), std::bit_cast<uint64_t>(sent[p][v]))
            << names[v] << " at point " << p << ": " << kept[p] << " kept, " << sent[p][v]
            << " sent";
    }
    // The values are the circuit's: the current through the far source is the one through its
    // resistor, out of its positive terminal.
    EXPECT_EQ(sent.back()[0], 40e-6);
    EXPECT_EQ(host.Values("v(end)").back(), 0.5);
    const double far = host.Values("v(" + std::to_string(sections + 1) + ")").back();
    const double resistorEnd = host.Values("v(" + near + ")").back();
    EXPECT_NEAR(host.Values("i(v2)").back(), -(resistorEnd - far) / 10.0, 1e-12);
    // A short ladder's far end has risen past the source by then, a long one's has not: either
    // way a current of tens of milliamperes flows.
    EXPECT_GT(std::abs(host.Values("i(v2)").back()), 0.01);
  }
}

TEST(Contract, HaltFromTheRunsOwnCallbackThenResume) {
  Host host;
  ASSERT_EQ(host.Circ(SmallRc()), 0);
  // The halt is given on the thread it is to stop. It must return at once there, for waiting until
  // the thread had ended would be waiting for itself.
  host.onData = [&](StepValues* step, int) {
    if (step->pointIndex == 100) {
      EXPECT_EQ(host.Command("bg_halt"), 0);
    }
  };
  ASSERT_EQ(host.Command("bg_run"), 0);
  host.WaitBackgroundDone();
  EXPECT_FALSE(host.Running());
  // The point in hand still counts: indexes 0 to 100 make 101 points, and none follows.
  EXPECT_EQ(host.Vector("v(2)")->length, 101);
  EXPECT_TRUE(host.HasLine("stdout tran1: halted at time", ""));
  host.onData = nullptr;
  host.ClearEvents();
  ASSERT_EQ(host.Command("bg_resume"), 0);
  host.WaitBackgroundDone();
  std::vector<Event> events = host.Events();
  // No InitData here: a resumed run goes on filling the plot it had already described, so the host
  // gets only further points.
  EXPECT_EQ(KindsOf(events),
            (std::vector<Event::Kind>{Event::Background, Event::Data, Event::Background}));
  std::vector<int> indexes = PointIndexes(events);
  ASSERT_FALSE(indexes.empty());
  // The numbering goes on from 101, with no point repeated or left out at the seam.
  EXPECT_EQ(indexes.front(), 101);
  EXPECT_EQ(indexes.back(), 200);
  std::vector<double> v = host.Values("v(2)");
  ASSERT_EQ(v.size(), 201u);
  // A halt must not disturb the solution: the end value is that of an unbroken run.
  EXPECT_NEAR(v.back(), 1 - std::exp(-0.2), 1e-6);
  EXPECT_EQ(host.Command("bg_resume"), 1);  // nothing halted any more
}

TEST(Contract, HaltFromAnotherThreadReturnsOnceStopped) {
  Host host;
  ASSERT_EQ(host.Circ(BuiltInRc()), 0);
  std::atomic<bool> halting{false};
  host.gate.Arm(5);
  ASSERT_EQ(host.Command("bg_run"), 0);
  host.gate.WaitReached();
  // bg_halt needs a thread of its own because it blocks until the run has stopped, and the run is
  // held at the gate. Called on this thread, it would wait for a release that could not come.
  std::thread halter([&] {
    halting = true;
    EXPECT_EQ(host.Command("bg_halt"), 0);
    EXPECT_FALSE(host.Running());  // bg_halt has waited for the thread
  });
  while (!halting) std::this_thread::yield();
  // The flag says only that the halter is about to call, so the run may make more points before it
  // sees the halt. That is why the length is checked against bounds and not a fixed number.
  host.gate.Release();
  halter.join();
  int length = host.Vector("v(2)")->length;
  EXPECT_LT(length, 300001);
  EXPECT_GT(length, 5);
  // Stopped means stopped: nothing more arrives.
  size_t count = PointIndexes(host.Events()).size();
  EXPECT_EQ(host.Vector("v(2)")->length, length);
  // Each stored point was also sent: the halt does not fall between storing a point and reporting
  // it.
  EXPECT_EQ(count, static_cast<size_t>(length));
}

TEST(Contract, CallsFromTwoThreadsAtOnce) {
  Host host;
  std::vector<std::string> deck = BuiltInRc();
  // Shortens the run to 0.5 s, that is 50000 steps of 10 us and the 50001 points expected at the
  // end.
  deck[4] = ".tran 10u 0.5 uic";
  ASSERT_EQ(host.Circ(deck), 0);
  host.gate.Arm(1000);
  // A foreground command, so the run occupies this second thread and the test's thread is free to
  // call in.
  std::thread runner([&] { EXPECT_EQ(host.Command("run"), 0); });
  host.gate.WaitReached();
  // While the other thread's run is held: queries work, changes are refused.
  EXPECT_EQ(host.Circ(SmallRc()), 1);
  EXPECT_EQ(host.Command("bg_run"), 1);
  host.gate.Release();
  int lastLength = 0;
  for (int i = 0; i < 500; ++i) {
    // The prefix keeps the lookup on the running plot. A later answer may be as long as the one
    // before but not shorter.
    if (VectorData* v = host.Vector("tran1.v(2)")) {
      EXPECT_GE(v->length, lastLength);
      lastLength = v->length;
    }
    host.CurPlot();
    host.AllPlots();
    host.AllVecs("tran1");
    host.Command("print v(2)");
    // These times lie past the stop at 0.5 s, so the call is exercised during the run without
    // adding points to the count.
    host.SetBkpt(1.0 + i);
  }
  runner.join();
  EXPECT_EQ(host.Vector("tran1.v(2)")->length, 50001);
  EXPECT_EQ(host.Lines("stderr Error: print").size(), 0u);
}

// Runs release on a thread of its own: true when it returned within limit. A release that hangs
// holds the loader's lock, under which nothing else could go on: the test program ends there.
void ExpectReturnsWithin(std::chrono::seconds limit, const char* what,
                         const std::function<void()>& release) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([returned, release] {
    release();
    returned->store(true);
  }).detach();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!returned->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (returned->load()) return;
  ADD_FAILURE() << what << ": the release has not returned after " << limit.count() << " s";
  std::fflush(stdout);
  std::_Exit(1);
}

constexpr auto kWatchdog = std::chrono::seconds(10);

TEST(Contract, ReleaseDuringABackgroundRunReturnsAndTheRunsEndUnloadsTheLibrary) {
  auto host = std::make_unique<Host>();
  ASSERT_EQ(host->Circ({"rc", "V1 1 0 1", "R1 1 2 1", "C1 2 0 1 ic=0", ".tran 10u 20m uic"}), 0);
  host->gate.Arm(50);
  ASSERT_EQ(host->Command("bg_run"), 0);
  host->gate.WaitReached();  // the run's thread is inside the library, in a callback
  ExpectReturnsWithin(kWatchdog, "during a run", [&] { host->Unload(); });
  EXPECT_NE(platform::FindLoadedLibrary(CORVEX_LIBRARY_PATH), nullptr)
      << "unloaded under the thread that runs in it";
  host->gate.Release();
  EXPECT_TRUE(UnloadsWithin(kWatchdog)) << "the run's end left the library loaded";
  const std::vector<Event> events = host->Events();
  EXPECT_EQ(PointIndexes(events).size(), 2001u) << "the run did not end as it would have";
  EXPECT_TRUE(!events.empty() && events.back().kind == Event::Background && events.back().flag);
}

// How a host lets the library go right after a run: at once, and without a thread of the
// library's started or waited for under the loader's lock (which on Windows neither could).
struct ReleaseCase {
  const char* name;
  const char* tran;
  bool background;
  bool whenRunFlagFalls;  // released as soon as Corvex_running turns false, not after the run's end
};

class ReleaseAfterARun : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseAfterARun, ReturnsAtOnceAndUnloads) {
  const ReleaseCase& c = GetParam();
  auto host = std::make_unique<Host>();
  host->recordPoints = false;
  // Six vectors: a plot of 1.1 s at 1 us holds 50 MiB of values, of 2.2 s 100 MiB.
  std::vector<std::string> deck = BuiltInRc();
  deck[4] = c.tran;
  ASSERT_EQ(host->Circ(deck), 0);
  if (c.background) {
    ASSERT_EQ(host->Command("bg_run"), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (host->Running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_FALSE(host->Running());
    if (!c.whenRunFlagFalls) host->WaitBackgroundDone();
  } else {
    ASSERT_EQ(host->Command("run"), 0);
  }
  ExpectReturnsWithin(kWatchdog, c.name, [&] { host->Unload(); });
  EXPECT_TRUE(UnloadsWithin(kWatchdog)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseAfterARun,
    testing::Values(ReleaseCase{"FlagJustFallen", ".tran 10u 20m uic", true, true},
                    ReleaseCase{"BackgroundPlotOf100MiB", ".tran 1u 2.2 uic", true, false},
                    ReleaseCase{"ForegroundPlotOf100MiB", ".tran 1u 2.2 uic", false, false},
                    ReleaseCase{"BackgroundPlotOf50MiBFlagJustFallen", ".tran 1u 1.1 uic", true,
                                true}),
    [](const testing::TestParamInfo<ReleaseCase>& instance) { return instance.param.name; });

TEST(Contract, ExternalSourcesAskTheHostEveryPoint) {
  Host host;
  ASSERT_EQ(host.Circ({"ext", "I1 0 1 EXTERNAL", "R1 1 0 1k", "V2 2 0 EXTERNAL", "R2 2 0 1k",
                       ".tran 0.1m 8m"}),
            0);
  ASSERT_EQ(host.Command("run"), 0);
  std::vector<double> t = host.Values("time"), v = host.Values("v(1)"), v2 = host.Values("v(2)");
  // 8 ms / 0.1 ms is 80 steps, so 81 points at the least; without this check an empty vector would
  // pass the loop.
  ASSERT_GT(t.size(), 80u);
  for (size_t i = 0; i < t.size(); ++i) {
    // The host's current is 2.8 mA up to 2 ms and 1.7 mA after it, which across 1k gives 2.8 V and
    // then 1.7 V. I1 runs from ground into node 1, hence the positive sign.
    EXPECT_NEAR(v[i], (t[i] > 0.002 ? 0.0017 : 0.0028) * 1000, 1e-9) << t[i];
    EXPECT_NEAR(v2[i], host.externalVoltage(t[i]), 1e-9) << t[i];
  }
}

}  // namespace
}  // namespace corvex_test
