// The bundled simulator as the fuzz targets drive it: loaded once through the bench's own loader
// and never released, its entry points bound from the interface's one list, and callbacks that read
// every byte of what they are handed, so that a bad pointer or a missing NUL shows at once. It
// works in a scratch directory of its own holding a netlist and a table of points, rc.cir and
// pwl.txt, for the inputs that read files; it works there, so paths given to the fuzzer must be
// absolute.
#pragma once

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvex_interface.h"
#include "fuzz_input.h"
#include "platform/shared_library.h"

namespace fuzz {

class SimulatorHost {
 public:
  static SimulatorHost& Instance() {
    static SimulatorHost host;
    return host;
  }

  int Circ(const std::vector<std::string>& lines) {
    std::vector<char*> array;
    for (const std::string& line : lines) array.push_back(const_cast<char*>(line.c_str()));
    array.push_back(nullptr);
    return entry_.Corvex_Circ(array.data());
  }
  int Command(const std::string& line) {
    return entry_.Corvex_Command(const_cast<char*>(line.c_str()));
  }

  // Reads what the query entry points return.
  void Query() {
    if (const char* plot = entry_.Corvex_CurPlot()) Touch(plot);
    if (char** plots = entry_.Corvex_AllPlots()) {
      for (char** p = plots; *p; ++p) {
        Touch(*p);
        if (char** vectors = entry_.Corvex_AllVecs(*p)) {
          for (char** v = vectors; *v; ++v) {
            Touch(*v);
            std::string qualified = std::string(*p) + "." + *v;
            if (VectorData* data = entry_.cxGet_Vec_Info(qualified.data())) TouchVector(*data);
          }
        }
      }
    }
  }

  // Ends whatever an input started and drops its plots and circuit, so that no input leaves
  // state or memory behind for the next one.
  void Reset() {
    while (entry_.Corvex_running()) Command("bg_halt");
    Command("destroy all");
    Command("remcirc");
  }

 private:
  SimulatorHost() {
    EnterScratchDirectory();
    library_ = platform::LoadSharedLibrary(CORVEX_LIBRARY_PATH);
    if (library_ == nullptr)
      Die(("cannot load the simulator: " + platform::LastLoadError()).c_str());
    if (!entry_.BindAll([&](const char* name) { return platform::BindSymbol(library_, name); }))
      Die("the simulator lacks an entry point");
    if (entry_.Corvex_Init(OnPrint, OnStatus, OnExit, OnData, OnInitData, OnBackground, this) == 1)
      Die("Corvex_Init failed");
    int ident = 7;
    if (entry_.Corvex_Init_Sync(OnSource, OnSource, OnSync, &ident, this) == 1)
      Die("Corvex_Init_Sync failed");
  }

  // Removes the scratch directory when the program ends.
  ~SimulatorHost() { std::filesystem::remove_all(scratch_); }

  void EnterScratchDirectory() {
    std::string scratch = ScratchRoot() + "/corvex-fuzz-XXXXXX";
    if (::mkdtemp(scratch.data()) == nullptr || ::chdir(scratch.c_str()) != 0)
      Die("no scratch directory");
    scratch_ = scratch;
    std::ofstream("rc.cir") << "rc from a file\nV1 1 0 PULSE(0 1 1u 1u 1u 5u 10u)\nR1 1 2 1k\n"
                               "C1 2 0 1n\n.tran 1u 20u\n.end\n";
    std::ofstream("pwl.txt") << "0 0\n1u 1\n2u 0.5\n";
  }
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  static void Touch(const char* text) {
    if (text == nullptr) return;
    // A read of every byte up to the NUL.
    static std::atomic<size_t> sink{0};
    sink += std::strlen(text);
  }
  static void TouchVector(const VectorData& data) {
    Touch(data.name);
    double sum = 0;
    for (int i = 0; i < data.length; ++i) sum += data.realData[i];
    static std::atomic<double> sink{0};
    sink = sum;
  }

  static int OnPrint(char* line, int, void*) {
    Touch(line);
    // CX_FUZZ_VERBOSE=1 shows what the simulator says, to see what a seed reaches.
    static const bool verbose = std::getenv("CX_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "%s\n", line);
    return 0;
  }
  static int OnStatus(char* status, int, void*) { return Touch(status), 0; }
  static int OnExit(int, bool, bool, int) { return 0; }
  static int OnData(StepValues* step, int count, int, void*) {
    for (int i = 0; i < count; ++i) Touch(step->values[i]->name);
    return 0;
  }
  static int OnInitData(PlotDescription* plot, int, void*) {
    Touch(plot->text1), Touch(plot->text2), Touch(plot->text3), Touch(plot->plotLabel);
    for (int i = 0; i < plot->vectorCount; ++i) Touch(plot->vectors[i]->name);
    return 0;
  }
  static int OnBackground(bool, int, void*) { return 0; }
  static int OnSource(double* value, double time, char* source, int) {
    Touch(source);
    *value = time * 1e3;
    return 0;
  }
  static int OnSync(double, double*, double, int) { return 0; }

  std::filesystem::path scratch_;
  platform::LibraryHandle library_ = nullptr;
  CorvexEntryTable entry_;
};

}  // namespace fuzz
