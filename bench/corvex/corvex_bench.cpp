// Whole-process benchmark of the bundled simulator beside gnucap, on the same circuits and steps
// in the same run: wall time (netlist reading included), points per second, their ratio, and how
// far the answers lie from gnucap's and, for the RC circuit, from the exact 1 - e^-t. Then each
// run's cost per point against the bare triangular solves of its factored matrix, repeated as
// many times as the run made points in the same process.
//
// gnucap's points are the time steps it accepted (its own status report); it adds a few beyond
// the grid. The simulator's wall time is the best of --repeat runs, gnucap's is one run.
//
//   corvex_bench [--quick] [--repeat N]   the table (--quick: tiny circuits, a smoke test)
//   corvex_bench --host LIB NETLIST OUT VECTOR...   one simulator process (used by the table)
//   corvex_bench --dump LIB NETLIST OUT [hostile]    every vector of the run, nothing else, for
//                                                    comparing builds (compare_builds.sh)
// GNUCAP=path selects the gnucap program. Exit status 0 when every target is met.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corvex_interface.h"
#include "host_calls.h"
#include "netlist.h"
#include "platform/shared_library.h"
#include "transient.h"

namespace {

namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// ---- Host mode: an empty host around the library -------------------------------------------

int Print(char*, int, void*) { return 0; }
int Status(char*, int, void*) { return 0; }
int Exit(int, bool, bool, int) { return 0; }
int Data(StepValues*, int, int, void*) { return 0; }
int InitData(PlotDescription*, int, void*) { return 0; }
int Background(bool, int, void*) { return 0; }
int Voltage(double*, double, char*, int) { return 0; }
int Current(double*, double, char*, int) { return 0; }
int Sync(double, double*, double, int) { return 0; }

// Loads the library at path, for the rest of the process, and binds its entry points; says why
// not on standard error.
bool Attach(const char* path, CorvexEntryTable& entry) {
  platform::LibraryHandle lib = platform::LoadSharedLibrary(path);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, platform::LastLoadError().c_str());
    return false;
  }
  if (!entry.BindAll([&](const char* name) { return platform::BindSymbol(lib, name); })) {
    std::fprintf(stderr, "%s lacks an entry point\n", path);
    return false;
  }
  return true;
}

// The bare solves of the run's factored matrix, as many as the run made points: seconds per
// solve through the run's own triangular solves and through the sparse solver's, each less the
// copy of the right-hand side that keeps every solve on the same values; and the factors'
// shape. Under the run's own ordering of the matrix, and under the solver's minimum-fill one.
// chained: the run's own solves again, each right-hand side made from the answer before it, as
// a run's next point is made from its last: the processor cannot start a solve before the one
// before it is done, as it can with independent ones (shown for what it says, not a target).
struct BareSolves {
  double ours = 0.0, solver = 0.0, chained = 0.0;
  double entries = 0.0, steps = 0.0, lanes = 0.0;  // of L, U and the blocks' coupling
};
constexpr corvex::Ordering kOrderings[] = {corvex::Ordering::Shallow,
                                           corvex::Ordering::MinimumFill};
constexpr const char* kOrderingNames[] = {"shallow", "minimum fill"};
constexpr size_t kOrderingCount = std::size(kOrderings);

// What a point needs at the least besides its solve: put into the host's record and a row of
// the plot, by the run's own store, into rows already in memory (the run has threads that
// populate them ahead of it). Seconds per point, the store alone and after each bare solve of the
// run's own ordering: the least a point can cost on the run's one thread, before its right-hand
// side, its capacitors, its callbacks and the run's set-up.
struct PointFloor {
  double store = 0.0, solveAndStore = 0.0;
};

// Each way of solving is timed in rounds taken in turn with the others, and keeps its best
// round: a round that started cold or was interrupted says nothing about the solves.
std::vector<BareSolves> TimeBareSolves(const std::shared_ptr<const corvex::Circuit>& circuit,
                                       long long count, PointFloor& floor) {
  std::vector<BareSolves> r(kOrderingCount);
  if (!circuit || !circuit->tran || count <= 0) return r;
  std::vector<std::unique_ptr<corvex::FactoredStep>> steps;
  for (corvex::Ordering ordering : kOrderings) {
    steps.push_back(std::make_unique<corvex::FactoredStep>(circuit, *circuit->tran, ordering));
    if (!steps.back()->Ok()) return r;
  }
  const size_t n = static_cast<size_t>(steps[0]->Size());
  // Room for the solve's own values after b, as in a run.
  std::vector<double> rhs(n), b(corvex::Factors::WorkSize(static_cast<int>(n)));
  for (size_t k = 0; k < n; ++k) rhs[k] = 1.0 + 1e-3 * static_cast<double>(k % 7);
  auto timed = [&](auto&& solve) {
    auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < count; ++i) {
      std::copy(rhs.begin(), rhs.end(), b.begin());
      solve(b.data());
    }
    return Seconds(std::chrono::steady_clock::now() - start) / static_cast<double>(count);
  };
  // The next right-hand side from the last answer: a change far below its rounding, so that
  // every solve sees the same values, but one the processor must wait for.
  auto chained = [&](auto&& solve) {
    std::copy(rhs.begin(), rhs.end(), b.begin());
    auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < count; ++i) {
      for (size_t k = 0; k < n; ++k) b[k] = rhs[k] + 1e-30 * b[k];
      solve(b.data());
    }
    return Seconds(std::chrono::steady_clock::now() - start) / static_cast<double>(count);
  };
  // The rows of the points, populated before they are timed, and the host's record.
  const corvex::TransientRun run(circuit, *circuit->tran);
  const corvex::AcceptedPoint layout = run.PointLayout();
  const size_t width = run.VectorNames().size();
  std::vector<double> rows(static_cast<size_t>(count) * width, 1.0);
  std::vector<VectorValue> record(width);
  for (BareSolves& one : r) one.ours = one.solver = one.chained = 1e300;
  floor.store = floor.solveAndStore = 1e300;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round)
    for (size_t o = 0; o < kOrderingCount; ++o) {
      corvex::FactoredStep& step = *steps[o];
      auto none = [](double* x) { asm volatile("" : : "r"(x) : "memory"); };
      const double copy = timed(none);
      r[o].ours = std::min(r[o].ours, timed([&](double* x) { step.Solve(x); }) - copy);
      r[o].solver =
          std::min(r[o].solver, timed([&](double* x) { step.SolveWithSolver(x); }) - copy);
      const double making = chained(none);
      r[o].chained = std::min(r[o].chained, chained([&](double* x) { step.Solve(x); }) - making);
      if (o != 0) continue;
      auto storing = [&](bool solve) {
        size_t point = 0;
        return timed([&](double* x) {
                 if (solve) step.Solve(x);
                 corvex::StorePoint({1e-9 * static_cast<double>(point), x, layout.nodes,
                                     layout.currents, layout.unknowns, layout.leading},
                                    record.data(), rows.data() + point * width, 1, width, false);
                 ++point;
               }) -
               copy;
      };
      floor.store = std::min(floor.store, storing(false));
      floor.solveAndStore = std::min(floor.solveAndStore, storing(true));
    }
  for (size_t o = 0; o < kOrderingCount; ++o) {
    const corvex::Factors& factors = steps[o]->Factored();
    r[o].entries = static_cast<double>(factors.Entries());
    r[o].steps = static_cast<double>(factors.Steps());
    r[o].lanes = factors.Lanes();
  }
  return r;
}

// Writes the vectors asked for, then the timing: source and run seconds, the bare solves, and
// how long timing those took.
int HostMain(int argc, char** argv) {
  if (argc < 5) return 2;
  CorvexEntryTable entry;
  if (!Attach(argv[2], entry)) return 2;
  int ident = 5;
  entry.Corvex_Init(Print, Status, Exit, Data, InitData, Background, nullptr);
  entry.Corvex_Init_Sync(Voltage, Current, Sync, &ident, nullptr);
  std::string source = std::string("source ") + argv[3];
  std::string run = "run";
  auto start = std::chrono::steady_clock::now();
  if (entry.Corvex_Command(source.data()) == 1) return 3;
  auto loaded = std::chrono::steady_clock::now();
  if (entry.Corvex_Command(run.data()) == 1) return 3;
  auto ran = std::chrono::steady_clock::now();
  std::ofstream out(argv[4], std::ios::binary);
  long long points = 0;
  for (int i = 5; i < argc; ++i) {
    VectorData* v = entry.cxGet_Vec_Info(argv[i]);
    long long n = v ? v->length : 0;
    points = std::max(points, n);
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    if (v) out.write(reinterpret_cast<const char*>(v->realData), n * sizeof(double));
  }
  out.flush();
  auto done = std::chrono::steady_clock::now();
  std::vector<corvex::SourceLine> lines;
  corvex::DeckResult deck;
  if (corvex::ReadDeckFile(argv[3], lines)) deck = corvex::ParseDeck(lines, corvex::DeckContext{});
  std::vector<double> timing{Seconds(loaded - start), Seconds(ran - loaded)};
  PointFloor floor;
  for (const BareSolves& bare : TimeBareSolves(deck.circuit, points, floor))
    timing.insert(timing.end(),
                  {bare.ours, bare.solver, bare.chained, bare.entries, bare.steps, bare.lanes});
  timing.insert(timing.end(), {floor.store, floor.solveAndStore});
  timing.push_back(Seconds(std::chrono::steady_clock::now() - done));
  out.write(reinterpret_cast<const char*>(timing.data()),
            static_cast<std::streamsize>(timing.size() * sizeof(double)));
  return out ? 0 : 4;
}

// ---- Dump mode: every vector of one run, with a quiet or a hostile host -------------------

// A host that changes the run's course, the same way every time: its Sync halves, triples and
// zeroes steps in turn, its EXTERNAL sources follow the time, and five breakpoints are set.
long syncCalls = 0;
int HostileSync(double, double* step, double, int) {
  const long k = ++syncCalls;
  if (k % 7 == 0)
    *step *= 0.5;
  else if (k % 13 == 0)
    *step *= 3.0;
  else if (k % 29 == 0)
    *step = 0.0;
  return 0;
}
int HostileVoltage(double* value, double time, char*, int) {
  *value = 0.5 + 0.3 * std::sin(time * 2e4) + 1e-3 * static_cast<double>(syncCalls % 5);
  return 0;
}
int HostileCurrent(double* value, double time, char*, int) {
  *value = 1e-3 * std::cos(time * 3e4);
  return 0;
}

// Writes each vector of the run's plot: its name, its length, its values.
int DumpMain(int argc, char** argv) {
  if (argc < 5) return 2;
  const bool hostile = argc > 5 && std::strcmp(argv[5], "hostile") == 0;
  CorvexEntryTable entry;
  if (!Attach(argv[2], entry)) return 2;
  int ident = 5;
  entry.Corvex_Init(Print, Status, Exit, Data, InitData, Background, nullptr);
  if (hostile)
    entry.Corvex_Init_Sync(HostileVoltage, HostileCurrent, HostileSync, &ident, nullptr);
  else
    entry.Corvex_Init_Sync(Voltage, Current, Sync, &ident, nullptr);
  std::string source = std::string("source ") + argv[3], run = "run";
  if (entry.Corvex_Command(source.data()) == 1) return 3;
  if (hostile) {
    std::vector<corvex::SourceLine> lines;
    corvex::DeckResult deck;
    if (corvex::ReadDeckFile(argv[3], lines))
      deck = corvex::ParseDeck(lines, corvex::DeckContext{});
    if (deck.circuit && deck.circuit->tran)
      for (int k = 1; k <= 5; ++k) entry.Corvex_SetBkpt(deck.circuit->tran->tstop * k / 6.3);
  }
  if (entry.Corvex_Command(run.data()) == 1) return 3;
  std::ofstream out(argv[4], std::ios::binary);
  char** names = entry.Corvex_AllVecs(entry.Corvex_CurPlot());
  for (int i = 0; names && names[i]; ++i) {
    std::string name = names[i];
    VectorData* v = entry.cxGet_Vec_Info(names[i]);
    long long n = v ? v->length : -1;
    out << name << '\n';
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    if (v && n > 0) out.write(reinterpret_cast<const char*>(v->realData), n * sizeof(double));
  }
  out.flush();
  return out ? 0 : 4;
}

// ---- Table mode ------------------------------------------------------------------------------

struct Circuit {
  std::string name;
  std::string elements;  // shared by both simulators
  double step, stop, printStep;
  std::vector<int> nodes;  // compared nodes
  bool exactRc = false;
};

std::string Ladder(int sections) {
  std::ostringstream s;
  s << "V1 1 0 1\n";
  for (int k = 1; k <= sections; ++k)
    s << "R" << k << " " << k << " " << k + 1 << " 1\nC" << k << " " << k + 1 << " 0 1u ic=0\n";
  return s.str();
}

// Runs a program, its standard output into outFile; returns the wall time or -1.
double RunProcess(const std::vector<std::string>& args, const std::string& outFile) {
  std::fflush(stdout);  // else the child would write the parent's buffered lines again
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(outFile.c_str(), "w", stdout);
    if (!f) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double wall = Seconds(std::chrono::steady_clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1.0;
}

double ParseEngineering(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  static const std::map<char, double> scale{{'f', 1e-15}, {'p', 1e-12}, {'n', 1e-9},
                                            {'u', 1e-6},  {'m', 1e-3},  {'K', 1e3},
                                            {'M', 1e6},   {'G', 1e9},   {'T', 1e12}};
  auto it = scale.find(*end);
  return it == scale.end() ? v : v * it->second;
}

struct GnucapResult {
  std::vector<std::vector<double>> rows;  // time, then the printed nodes
  long accepted = 0;
};

GnucapResult ReadGnucap(const std::string& file) {
  GnucapResult r;
  std::ifstream in(file);
  bool table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#Time", 0) == 0) {
      table = true;
      continue;
    }
    if (auto p = line.find("accepted="); p != std::string::npos) {
      r.accepted = std::atol(line.c_str() + p + 9);
      table = false;
    }
    if (!table || line.empty() || line.rfind("Gnucap", 0) == 0) continue;
    std::istringstream words(line);
    std::vector<double> row;
    for (std::string w; words >> w;) row.push_back(ParseEngineering(w));
    if (!row.empty()) r.rows.push_back(row);
  }
  return r;
}

struct OurResult {
  std::vector<std::vector<double>> vectors;
  double sourceSeconds = 0.0, runSeconds = 0.0;  // the two commands, in the host process
  BareSolves bare[kOrderingCount];               // seconds per solve, by ordering
  PointFloor floor;
  double bareSeconds = 0.0;  // timing them, not part of the process's wall
};

OurResult ReadOurs(const std::string& file, size_t vectors) {
  std::ifstream in(file, std::ios::binary);
  OurResult out;
  for (size_t i = 0; i < vectors; ++i) {
    long long n = 0;
    in.read(reinterpret_cast<char*>(&n), sizeof n);
    std::vector<double> v(static_cast<size_t>(std::max(0LL, n)));
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
    out.vectors.push_back(std::move(v));
  }
  constexpr size_t kPer = 6;  // figures per ordering
  double timing[5 + kPer * kOrderingCount] = {};
  in.read(reinterpret_cast<char*>(timing), sizeof timing);
  out.sourceSeconds = timing[0], out.runSeconds = timing[1];
  for (size_t o = 0; o < kOrderingCount; ++o) {
    const double* t = timing + 2 + kPer * o;
    out.bare[o] = {t[0], t[1], t[2], t[3], t[4], t[5]};
  }
  const double* rest = timing + 2 + kPer * kOrderingCount;
  out.floor = {rest[0], rest[1]};
  out.bareSeconds = rest[2];
  return out;
}

// Our value at time t (our points lie on the step's grid; the nearest is within rounding).
double OursAt(const std::vector<double>& time, const std::vector<double>& values, double t) {
  auto it = std::lower_bound(time.begin(), time.end(), t - 1e-12);
  return it == time.end() ? NAN : values[static_cast<size_t>(it - time.begin())];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--host") == 0) return HostMain(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--dump") == 0) return DumpMain(argc, argv);
  bool quick = false;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::atoi(argv[++i]);
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string library = (fs::path(self).parent_path() / "libcorvex.so").string();
  const char* gnucap = std::getenv("GNUCAP");
  const std::string gnucapPath = gnucap ? gnucap : "gnucap";
  if (RunProcess({"sh", "-c", "command -v " + gnucapPath}, "/dev/null") < 0) {
    std::printf("gnucap not found; nothing to compare with\n");
    return 77;
  }

  std::vector<Circuit> circuits;
  if (quick) {
    circuits = {{"RC (built-in), 30 ms",
                 "V1 1 0 1\nR1 1 2 1\nC1 2 0 1 ic=0\n",
                 10e-6,
                 0.03,
                 0.01,
                 {2},
                 true},
                {"RC ladder 10", Ladder(10), 1e-6, 1e-4, 1e-5, {2, 5, 11}},
                {"RC ladder 100", Ladder(100), 1e-6, 1e-4, 1e-5, {2, 10, 101}}};
  } else {
    circuits = {
        {"RC (built-in)", "V1 1 0 1\nR1 1 2 1\nC1 2 0 1 ic=0\n", 10e-6, 3.0, 0.1, {2}, true},
        {"RC ladder 1,000", Ladder(1000), 1e-6, 10e-3, 0.1e-3, {2, 10, 100, 500, 1001}},
        {"RC ladder 10,000", Ladder(10000), 1e-6, 1e-3, 0.01e-3, {2, 10, 30, 100, 10001}}};
  }
  fs::path dir = fs::temp_directory_path() / ("corvex_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::printf("%-22s %-8s %10s %12s %14s %9s %11s %11s\n", "circuit", "tool", "points", "wall s",
              "points/s", "ratio", "vs gnucap", "vs exact");
  bool allMet = true;
  struct Cost {
    std::string name;
    double sourceSeconds, runPerPoint, solve, solverSolve, ratio;
    BareSolves byOrdering[kOrderingCount];
    PointFloor floor;
  };
  std::vector<Cost> costs;
  for (size_t c = 0; c < circuits.size(); ++c) {
    const Circuit& k = circuits[c];
    std::string base = (dir / ("c" + std::to_string(c))).string();
    std::string ours = base + ".cir", theirs = base + ".ckt";
    std::ofstream(ours) << k.name << "\n"
                        << k.elements << (k.exactRc ? "V2 11 0 EXTERNAL 2\n" : "") << ".tran "
                        << k.step << " " << k.stop << " uic\n.end\n";
    std::ostringstream print;
    for (int n : k.nodes) print << " v(" << n << ")";
    std::ofstream(theirs) << k.name << "\n"
                          << k.elements << (k.exactRc ? "V2 11 0 2\n" : "")
                          << ".options numdgt=9\n.print tran" << print.str() << "\n.tran 0 "
                          << k.stop << " " << k.printStep << " dtmax=" << k.step
                          << " uic\n.status notime\n.end\n";

    double gnucapWall = RunProcess({gnucapPath, "-b", theirs}, base + ".gnucap.txt");
    GnucapResult g = ReadGnucap(base + ".gnucap.txt");
    std::vector<std::string> hostArgs{self, "--host", library, ours, base + ".bin", "time"};
    for (int n : k.nodes) hostArgs.push_back("v(" + std::to_string(n) + ")");
    // Each figure is the best of the repeats.
    double oursWall = 1e300;
    OurResult best;
    best.sourceSeconds = best.runSeconds = 1e300;
    for (BareSolves& b : best.bare) b.ours = b.solver = b.chained = 1e300;
    best.floor = {1e300, 1e300};
    for (int r = 0; r < repeat; ++r) {
      double w = RunProcess(hostArgs, "/dev/null");
      if (w < 0) {
        std::printf("%s: the simulator failed\n", k.name.c_str());
        return 1;
      }
      OurResult one = ReadOurs(base + ".bin", k.nodes.size() + 1);
      oursWall = std::min(oursWall, w - one.bareSeconds);
      best.vectors = std::move(one.vectors);
      best.sourceSeconds = std::min(best.sourceSeconds, one.sourceSeconds);
      best.runSeconds = std::min(best.runSeconds, one.runSeconds);
      best.floor = {std::min(best.floor.store, one.floor.store),
                    std::min(best.floor.solveAndStore, one.floor.solveAndStore)};
      for (size_t o = 0; o < kOrderingCount; ++o) {
        BareSolves& b = best.bare[o];
        b = {std::min(b.ours, one.bare[o].ours),
             std::min(b.solver, one.bare[o].solver),
             std::min(b.chained, one.bare[o].chained),
             one.bare[o].entries,
             one.bare[o].steps,
             one.bare[o].lanes};
      }
    }
    const auto& data = best.vectors;
    double oursPoints = static_cast<double>(data[0].size());
    if (gnucapWall < 0 || g.accepted == 0 || g.rows.empty()) {
      std::printf("%s: gnucap failed (see %s)\n", k.name.c_str(), (base + ".gnucap.txt").c_str());
      return 1;
    }
    // Largest difference over gnucap's printed points and the compared nodes.
    double worstGnucap = 0.0;
    for (const auto& row : g.rows)
      for (size_t j = 0; j < k.nodes.size() && j + 1 < row.size(); ++j)
        worstGnucap =
            std::max(worstGnucap, std::abs(OursAt(data[0], data[j + 1], row[0]) - row[j + 1]));
    double worstExact = NAN, gnucapExact = NAN;
    if (k.exactRc) {
      worstExact = gnucapExact = 0.0;
      for (double t = 1.0; t <= k.stop + 1e-9; t += 1.0)
        worstExact =
            std::max(worstExact, std::abs(OursAt(data[0], data[1], t) - (1 - std::exp(-t))));
      for (const auto& row : g.rows)
        gnucapExact = std::max(gnucapExact, std::abs(row[1] - (1 - std::exp(-row[0]))));
      if (k.stop < 1.0) {
        worstExact = 0.0;
        for (size_t i = 0; i < data[0].size(); ++i)
          worstExact = std::max(worstExact, std::abs(data[1][i] - (1 - std::exp(-data[0][i]))));
      }
    }
    double gnucapRate = static_cast<double>(g.accepted) / gnucapWall;
    double oursRate = oursPoints / oursWall;
    double ratio = oursRate / gnucapRate;
    auto exact = [](double v) {
      char text[32];
      std::snprintf(text, sizeof text, std::isnan(v) ? "-" : "%.2e", v);
      return std::string(text);
    };
    std::printf("%-22s %-8s %10ld %12.3f %14.0f %9s %11s %11s\n", k.name.c_str(), "gnucap",
                g.accepted, gnucapWall, gnucapRate, "", "", exact(gnucapExact).c_str());
    std::printf("%-22s %-8s %10.0f %12.3f %14.0f %8.1fx %11.2e %11s\n", "", "corvex", oursPoints,
                oursWall, oursRate, ratio, worstGnucap, exact(worstExact).c_str());
    // The run against the machine's limit: the bare solves of the run's own factors, the
    // faster of the two ways.
    const BareSolves& own = best.bare[0];
    double runPerPoint = best.runSeconds / oursPoints;
    double bare = std::min(own.ours, own.solver);
    Cost cost{k.name,     best.sourceSeconds, runPerPoint, own.ours,
              own.solver, runPerPoint / bare, {},          best.floor};
    std::copy(std::begin(best.bare), std::end(best.bare), cost.byOrdering);
    costs.push_back(cost);
    bool answers = worstGnucap <= 1e-3 && (!k.exactRc || worstExact <= 1e-6);
    // The quick run is a smoke test of answers only: tiny circuits say nothing about speed.
    bool met = answers && (quick || (ratio >= 50.0 && runPerPoint <= 2.0 * bare));
    allMet = allMet && met;
  }
  std::printf("\n%-22s %10s %14s %14s %14s %12s %12s %12s\n", "circuit", "source s", "run us/point",
              "solve us", "solver's us", "run/solve", "chained us", "run/chained");
  for (const Cost& k : costs) {
    const double chained = k.byOrdering[0].chained;
    std::printf("%-22s %10.4f %14.4f %14.4f %14.4f %11.2fx %12.4f %11.2fx\n", k.name.c_str(),
                k.sourceSeconds, k.runPerPoint * 1e6, k.solve * 1e6, k.solverSolve * 1e6, k.ratio,
                chained * 1e6, k.runPerPoint / chained);
  }
  std::printf(
      "\nrun us/point: the run command's time (setup, callbacks and storage included) by its "
      "points;\nsolve us, solver's us: one pair of bare triangular solves of the run's factored "
      "matrix,\nthrough the run's own solves and through the sparse solver's; run/solve against "
      "the faster;\nchained us: the run's own solves, each right-hand side made from the answer "
      "before it, as\nin a run, where a solve cannot start before the last one ends (not a "
      "target).\n");
  std::printf("\n%-22s %14s %16s %14s %14s\n", "circuit", "store us", "solve+store us",
              "floor/solve", "run/floor");
  for (const Cost& k : costs)
    std::printf("%-22s %14.4f %16.4f %13.2fx %13.2fx\n", k.name.c_str(), k.floor.store * 1e6,
                k.floor.solveAndStore * 1e6, k.floor.solveAndStore / k.solve,
                k.runPerPoint / k.floor.solveAndStore);
  std::printf(
      "\nstore us: a point put into the host's record and a row of the plot by the run's own "
      "store,\ninto rows already in memory; solve+store us: the run's own bare solve, then that "
      "store:\nthe least a point costs on the run's one thread, before its right-hand side, its "
      "capacitors,\nits callbacks and the run's set-up; floor/solve: that against the bare solve "
      "(not a target).\n");
  std::printf("\n%-22s %-13s %12s %15s %14s %14s\n", "circuit", "ordering", "L+U entries",
              "steps x lanes", "solve us", "solver's us");
  for (const Cost& k : costs)
    for (size_t o = 0; o < kOrderingCount; ++o) {
      const BareSolves& b = k.byOrdering[o];
      char shape[32];
      std::snprintf(shape, sizeof shape, "%.0f x %.0f", b.steps, b.lanes);
      std::printf("%-22s %-13s %12.0f %15s %14.4f %14.4f\n", o == 0 ? k.name.c_str() : "",
                  kOrderingNames[o], b.entries, shape, b.ours * 1e6, b.solver * 1e6);
    }
  std::printf(
      "\nordering: the run's own (shallow: chains eliminated from both ends where that costs no "
      "fill)\nbeside the sparse solver's minimum-fill one; steps x lanes: the row operations of "
      "a solve,\nrun that many side by side.\n");
  std::printf(
      "\ntargets (points/s >= 50x gnucap and run/solve <= 2%s, |corvex - gnucap| <= 1e-3, RC "
      "|corvex - exact| <= 1e-6): %s\n",
      quick ? ", not checked in --quick" : "", allMet ? "met" : "MISSED");
  fs::remove_all(dir);
  return allMet ? 0 : 1;
}
