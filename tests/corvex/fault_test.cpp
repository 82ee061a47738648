// The library lives through failures of the system it runs on: threads that cannot start and
// memory that cannot be had fail the one command or run they hit, with an error through the
// print callback, and leave the host's process and the session as they should be.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "faults.h"
#include "host.h"

namespace corvex_test {
namespace {

// An RC ladder; its results take sections + 3 values a point (time, the nodes, the source's
// current).
std::vector<std::string> Ladder(int sections, const std::string& tran) {
  std::vector<std::string> lines{"ladder", "V1 1 0 1"};
  for (int k = 1; k <= sections; ++k) {
    lines.push_back("R" + std::to_string(k) + " " + std::to_string(k) + " " +
                    std::to_string(k + 1) + " 1");
    lines.push_back("C" + std::to_string(k) + " " + std::to_string(k + 1) + " 0 1u");
  }
  lines.push_back(tran);
  return lines;
}
// 10,001 points of 103 values: 8 MB of results, an array large enough to be populated ahead.
const std::string kTran = ".tran 1u 10m uic";
constexpr size_t kPoints = 10001;

std::vector<std::string> SmallRc() {
  return {"rc", "V1 1 0 1", "R1 1 2 1", "C1 2 0 1 ic=0", ".tran 1m 0.2 uic"};
}

size_t Count(const std::vector<Event>& events, Event::Kind kind) {
  size_t n = 0;
  for (const Event& e : events) n += e.kind == kind;
  return n;
}

// The background-state callbacks of one run: started, then stopped, nothing else.
void ExpectOneBackgroundRun(const std::vector<Event>& events) {
  std::vector<bool> states;
  for (const Event& e : events)
    if (e.kind == Event::Background) states.push_back(e.flag);
  EXPECT_EQ(states, (std::vector<bool>{false, true}));
}

class Faults : public testing::Test {
 protected:
  void SetUp() override { faults::Reset(); }
  void TearDown() override { faults::Reset(); }
};

// The threads of a large run's results: those that populate a narrow plot's pages, and those
// that put a wide one's rows into its columns.
TEST_F(Faults, PrefaultThreadsThatCannotStartLeaveTheirPagesToTheRun) {
  struct Case {
    int pass, fail;
    const char* what;
  };
  for (const int sections : {100, 300})
    for (const Case& c : {Case{0, 3, "none starts"}, Case{1, 1, "the second does not start"},
                          Case{2, 1, "the last does not start"}}) {
      SCOPED_TRACE(std::to_string(sections) + " sections, " + c.what);
      faults::Reset();
      Host host;
      ASSERT_EQ(host.Circ(Ladder(sections, kTran)), 0);
      ASSERT_EQ(host.Command("run"), 0);  // tran1, with every thread
      faults::FailThreads(c.pass, c.fail);
      ASSERT_EQ(host.Command("run"), 0);  // tran2
      EXPECT_EQ(faults::ThreadsFailed(), c.fail);
      EXPECT_TRUE(host.Lines("stderr Error").empty());
      ASSERT_EQ(host.Values("tran1.time").size(), kPoints);
      const std::vector<std::string> names = host.AllVecs("tran1");
      ASSERT_EQ(names.size(), static_cast<size_t>(sections) + 3);
      for (const std::string& name : names)
        ASSERT_EQ(host.Values("tran2." + name), host.Values("tran1." + name)) << name;
    }
}

// A release of the library starts no thread: under the loader's lock (Windows') a new thread
// could not run, and a release that waited for one would never return. Every start would fail
// here, and none is tried.
TEST_F(Faults, ReleaseAfterALargeRunStartsNoThread) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background run" : "foreground run");
    Host host;
    host.recordPoints = false;
    // 1.1 million points of six values: 50 MiB of results, given back in parts when dropped.
    std::vector<std::string> deck = BuiltInRc();
    deck[4] = ".tran 1u 1.1 uic";
    ASSERT_EQ(host.Circ(deck), 0);
    ASSERT_EQ(host.Command(background ? "bg_run" : "run"), 0);
    if (background) host.WaitBackgroundDone();
    faults::FailThreads(0, 1000);
    host.Unload();
    EXPECT_EQ(faults::ThreadsFailed(), 0) << "threads were started while the library unloaded";
    faults::Reset();
  }
}

TEST_F(Faults, BackgroundRunThatCannotStartFailsTheCommandAndChangesNothing) {
  struct Case {
    const char* command;
    bool large;  // its results are populated ahead by threads, which start first
    const char* what;
  };
  for (const Case& c : {Case{"bg_run", false, "a small run"},
                        Case{"bg_run", true, "a large run, after its other threads"},
                        Case{"bg_resume", false, "a halted run"}}) {
    SCOPED_TRACE(c.what);
    faults::Reset();
    Host host;
    const bool resume = std::string(c.command) == "bg_resume";
    ASSERT_EQ(host.Circ(c.large ? Ladder(100, kTran) : SmallRc()), 0);
    if (resume) {
      host.onData = [&](StepValues* step, int) {
        if (step->pointIndex == 100) {
          EXPECT_EQ(host.Command("bg_halt"), 0);
        }
      };
      ASSERT_EQ(host.Command("bg_run"), 0);
      host.WaitBackgroundDone();
      host.onData = nullptr;
      ASSERT_EQ(host.Values("v(2)").size(), 101u);
    } else {
      // A plot that is current though not the newest stays current.
      ASSERT_EQ(host.Command("run"), 0);
      ASSERT_EQ(host.Command("setplot const"), 0);
    }
    const std::vector<std::string> plots = host.AllPlots();
    const std::string current = host.CurPlot();
    host.ClearEvents();

    faults::FailThreads(c.large ? 3 : 0, 1);
    EXPECT_EQ(host.Command(c.command), 1);
    EXPECT_EQ(faults::ThreadsFailed(), 1);
    EXPECT_EQ(host.Lines("stderr Error: "),
              (std::vector<std::string>{"stderr Error: " + std::string(c.command) +
                                        ": cannot start the background thread: Resource "
                                        "temporarily unavailable"}));
    EXPECT_FALSE(host.Running());
    EXPECT_EQ(Count(host.Events(), Event::Background), 0u);
    EXPECT_EQ(Count(host.Events(), Event::InitData), 0u);
    EXPECT_EQ(host.AllPlots(), plots);
    EXPECT_EQ(host.CurPlot(), current);

    // Once threads can be had again, the same command runs.
    host.ClearEvents();
    ASSERT_EQ(host.Command(c.command), 0);
    host.WaitBackgroundDone();
    ExpectOneBackgroundRun(host.Events());
    EXPECT_TRUE(host.Lines("stderr Error").empty());
    EXPECT_EQ(host.Values(host.CurPlot() + ".time").size(), c.large ? kPoints : 201u);
  }
}

TEST_F(Faults, RunWithoutMemoryForItsResultsFailsAndLeavesNoPlot) {
  for (const char* command : {"run", "tran 1u 10m uic", "bg_run"}) {
    SCOPED_TRACE(command);
    faults::Reset();
    Host host;
    ASSERT_EQ(host.Circ(Ladder(100, kTran)), 0);
    ASSERT_EQ(host.Command("run"), 0);
    ASSERT_EQ(host.Command("setplot const"), 0);
    const std::vector<std::string> plots = host.AllPlots();
    host.ClearEvents();

    faults::FailMappingsFrom(size_t{4} << 20);
    EXPECT_EQ(host.Command(command), 1);
    EXPECT_GT(faults::MappingsFailed(), 0);
    EXPECT_EQ(host.Lines("stderr Error: "),
              (std::vector<std::string>{"stderr Error: out of memory"}));
    const std::vector<Event> events = host.Events();
    EXPECT_EQ(Count(events, Event::InitData) + Count(events, Event::Data) +
                  Count(events, Event::Background),
              0u);
    EXPECT_FALSE(host.Running());
    EXPECT_EQ(host.AllPlots(), plots);
    EXPECT_EQ(host.CurPlot(), "const");

    faults::Reset();
    host.ClearEvents();
    ASSERT_EQ(host.Command(command), 0);
    if (std::string(command) == "bg_run") host.WaitBackgroundDone();
    EXPECT_EQ(host.Values(host.CurPlot() + ".time").size(), kPoints);
  }
}

TEST_F(Faults, RunThatRunsOutOfMemoryKeepsThePointsItStored) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "bg_run" : "run");
    faults::Reset();
    Host host;
    // Half steps: the run stores twice the points it made room for at its start.
    host.onSync = [](double, double* step) {
      if (*step > 0.75e-6) *step = 0.5e-6;
    };
    ASSERT_EQ(host.Circ(Ladder(100, kTran)), 0);
    faults::FailMappingsFrom(size_t{12} << 20);  // the first 8 MB come, twice as much does not
    EXPECT_EQ(host.Command(background ? "bg_run" : "run"), background ? 0 : 1);
    if (background) host.WaitBackgroundDone();
    EXPECT_GT(faults::MappingsFailed(), 0);
    EXPECT_EQ(host.Lines("stderr Error: "),
              (std::vector<std::string>{"stderr Error: tran1: out of memory"}));
    EXPECT_FALSE(host.Running());
    const std::vector<Event> events = host.Events();
    if (background) ExpectOneBackgroundRun(events);

    // The plot holds every point the host was sent, and nothing else.
    const size_t sent = Count(events, Event::Data);
    EXPECT_GE(sent, kPoints);
    EXPECT_LT(sent, 2 * kPoints - 1);
    const std::vector<double> time = host.Values("tran1.time");
    ASSERT_EQ(time.size(), sent);
    for (size_t k = 1; k < time.size(); ++k) ASSERT_GT(time[k], time[k - 1]) << k;
    for (const std::string& name : host.AllVecs("tran1"))
      EXPECT_EQ(host.Values("tran1." + name).size(), sent) << name;
    EXPECT_EQ(host.Command("bg_resume"), 1);  // it failed: there is nothing to resume

    faults::Reset();
    ASSERT_EQ(host.Command("run"), 0);
    EXPECT_EQ(host.Values(host.CurPlot() + ".time").size(), 2 * kPoints - 1);
  }
}

// The real thing, in a child process: an address space that runs out fails a run that asks for
// too much at once, and one that grows until nothing is left, while the process lives on.
#define CHILD_CHECK(condition)                                             \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::fprintf(stderr, "line %d: failed: %s\n", __LINE__, #condition); \
      failed = true;                                                       \
    }                                                                      \
  } while (0)

// The address space this process may use from now on: what it has mapped, and bytes more.
bool LimitAddressSpace(size_t bytes) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  rlimit bound{};
  if (!statm || getrlimit(RLIMIT_AS, &bound) != 0) return false;
  bound.rlim_cur = pages * sysconf(_SC_PAGESIZE) + bytes;
  return setrlimit(RLIMIT_AS, &bound) == 0;
}

void RunOutOfAddressSpace() {
  bool failed = false;
  // Large blocks of memory come from mappings of their own and go back when freed, and from one
  // heap only, so that no room reserved or freed on the way serves a later request.
  // A forked child with one thread so far: the allocator's settings race with nothing.
  CHILD_CHECK(mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1);  // NOLINT(concurrency-mt-unsafe)
  CHILD_CHECK(mallopt(M_ARENA_MAX, 1) == 1);             // NOLINT(concurrency-mt-unsafe)
  {
    Host host;
    // A vector of 16 MB is handed over as it is stored: the query needs no room for it.
    CHILD_CHECK(host.Circ({"one node", "V1 1 0 1", "R1 1 0 1", ".tran 1u 2 uic"}) == 0);
    CHILD_CHECK(host.Command("run") == 0);
    host.ClearEvents();  // which keeps the room of the host's record
    CHILD_CHECK(LimitAddressSpace(size_t{8} << 20));
    for (int k = 0; k < 6; ++k) {
      const VectorData* v = host.Vector(k % 2 ? "v(1)" : "time");
      CHILD_CHECK(v && v->length == 2000001 && v->realData[v->length - 1] == (k % 2 ? 1.0 : 2.0));
    }
    CHILD_CHECK(host.Lines("stderr Error: ").empty());
    CHILD_CHECK(LimitAddressSpace(size_t{768} << 20));
    CHILD_CHECK(host.Command("destroy all") == 0);

    CHILD_CHECK(LimitAddressSpace(size_t{8} << 30));
    CHILD_CHECK(host.Circ(SmallRc()) == 0);
    {
      // A netlist of a million lines, made before the limit: reading it takes more than is left,
      // and the circuit stays the one before.
      const std::vector<std::string> huge = Ladder(500000, kTran);
      host.ClearEvents();
      CHILD_CHECK(LimitAddressSpace(size_t{256} << 20));
      CHILD_CHECK(host.Circ(huge) == 1);
      CHILD_CHECK(host.Lines("stderr Error: ") ==
                  std::vector<std::string>{"stderr Error: out of memory"});
      CHILD_CHECK(LimitAddressSpace(size_t{8} << 30));
    }
    host.ClearEvents();
    CHILD_CHECK(host.Command("listing") == 0);
    CHILD_CHECK(host.HasLine("stdout ", "C1 2 0 1 ic=0"));

    CHILD_CHECK(LimitAddressSpace(size_t{768} << 20));
    // 900,002 points of 253 values, 1.8 GB: room for them cannot be had.
    CHILD_CHECK(host.Circ(Ladder(250, ".tran 1u 0.9 uic")) == 0);
    for (const char* command : {"run", "bg_run"}) {
      host.ClearEvents();
      CHILD_CHECK(host.Command(command) == 1);
      CHILD_CHECK(host.Lines("stderr Error: ") ==
                  std::vector<std::string>{"stderr Error: out of memory"});
      CHILD_CHECK(Count(host.Events(), Event::Background) == 0);
      CHILD_CHECK(host.AllPlots() == std::vector<std::string>{"const"});
    }

    // Steps a 64th of the grid's: the run grows its results until the address space is used up.
    host.onSync = [](double, double* step) {
      if (*step > 1.5e-6 / 64) *step = 1e-6 / 64;
    };
    CHILD_CHECK(host.Circ(Ladder(250, ".tran 1u 20m uic")) == 0);
    for (const char* command : {"run", "bg_run"}) {
      host.ClearEvents();
      CHILD_CHECK(host.Command(command) == (std::string(command) == "run" ? 1 : 0));
      if (std::string(command) == "bg_run") {
        host.WaitBackgroundDone();
        std::vector<Event> events = host.Events();
        CHILD_CHECK(Count(events, Event::Background) == 2 &&
                    events.back().kind == Event::Background && events.back().flag);
      }
      const std::string plot = host.CurPlot();
      CHILD_CHECK(host.Lines("stderr Error: ") ==
                  std::vector<std::string>{"stderr Error: " + plot + ": out of memory"});
      const size_t sent = Count(host.Events(), Event::Data);
      CHILD_CHECK(sent > 20002);
      CHILD_CHECK(host.Values(plot + ".time").size() == sent);
      CHILD_CHECK(host.Values(plot + ".v(251)").size() == sent);
      CHILD_CHECK(host.Command("destroy " + plot) == 0);
    }

    // And the session goes on.
    host.onSync = nullptr;
    CHILD_CHECK(host.Circ(SmallRc()) == 0);
    CHILD_CHECK(host.Command("run") == 0);
    CHILD_CHECK(host.Values("v(2)").size() == 201);
  }
  std::fprintf(stderr, failed ? "some checks failed\n" : "lived through it\n");
  std::_Exit(failed ? 1 : 0);
}

TEST_F(Faults, AddressSpaceThatRunsOutFailsTheRunsButNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than a limit would leave";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOutOfAddressSpace(), testing::ExitedWithCode(0), "lived through it");
}

}  // namespace
}  // namespace corvex_test
