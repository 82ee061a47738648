// The parsed circuit: nodes, elements, analysis and control lines. Immutable once built; runs
// share it through a shared_ptr.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvex {

// One input line with its 1-based number in the file or line array it came from.
struct SourceLine {
  int number = 0;
  std::string text;
};

enum class WaveKind { Dc, Pulse, Sin, Pwl, External };

struct Waveform {
  WaveKind kind = WaveKind::Dc;
  double dc = 0.0;            // DC value; for EXTERNAL the value used when no host callback is set
  std::vector<double> args;   // PULSE: v1 v2 td tr tf pw per; SIN: vo va freq td theta
  std::vector<double> times;  // PWL corners, strictly increasing
  std::vector<double> values;
};

// Node and unknown indices: -1 is ground; netlist nodes first, then internal nodes, then the
// branch currents of voltage sources, voltage-controlled voltage sources and inductors.
constexpr int kGround = -1;

struct Resistor {
  int line = 0;
  int n1 = kGround, n2 = kGround;
  double r = 0.0;
};

struct Capacitor {
  int line = 0;
  int n1 = kGround, n2 = kGround;
  double c = 0.0;
  std::optional<double> ic;
};

struct Inductor {
  int line = 0;
  int n1 = kGround, n2 = kGround;
  double l = 0.0;
  double ic = 0.0;
  int branch = 0;  // ordinal among branch currents
};

struct Source {
  int line = 0;
  std::string name;  // as written in the netlist (handed to the host for EXTERNAL sources)
  bool voltage = true;
  int np = kGround, nn = kGround;
  Waveform wave;
  int branch = -1;  // voltage sources only
};

struct DiodeModel {
  double is = 1e-14;
  double n = 1.0;
  double rs = 0.0;
};

struct Diode {
  int line = 0;
  int anode = kGround, cathode = kGround;
  int junction = kGround;  // the internal node behind RS, or the anode when RS is 0
  DiodeModel model;        // area already applied
};

// E (voltage output, with a branch current) and G (current output).
struct Controlled {
  int line = 0;
  bool voltageOutput = true;
  int np = kGround, nn = kGround, cp = kGround, cn = kGround;
  double gain = 0.0;
  int branch = -1;
};

struct TranSpec {
  double tstep = 0.0, tstop = 0.0, tstart = 0.0, tmax = 0.0;  // tmax 0: not set
  bool uic = false;
  // The internal step: tstep, or tmax when that is smaller.
  double Step() const { return tmax > 0.0 && tmax < tstep ? tmax : tstep; }
};

struct InitialCondition {
  int node = kGround;
  double value = 0.0;
};

struct Circuit {
  std::string title;
  std::vector<SourceLine> listing;  // the logical lines, continuations joined
  std::vector<std::string> nodeNames;
  int internalNodes = 0;
  int branchCount = 0;
  std::vector<std::string> branchNames;  // i(name) for voltage sources, empty for others
  std::vector<Resistor> resistors;
  std::vector<Capacitor> capacitors;
  std::vector<Inductor> inductors;
  std::vector<Source> sources;
  std::vector<Diode> diodes;
  std::vector<Controlled> controlled;
  std::optional<TranSpec> tran;
  std::vector<InitialCondition> ics;
  std::vector<SourceLine> control;  // command lines of .control sections, in order

  int NodeCount() const { return static_cast<int>(nodeNames.size()) + internalNodes; }
  int Unknowns() const { return NodeCount() + branchCount; }
  int BranchIndex(int branch) const { return NodeCount() + branch; }
  bool Empty() const {
    return resistors.empty() && capacitors.empty() && inductors.empty() && sources.empty() &&
           diodes.empty() && controlled.empty();
  }
};

}  // namespace corvex
