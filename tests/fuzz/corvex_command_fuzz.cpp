// The bundled simulator's command interpreter: any command lines through Corvex_Command, one per
// line of the input, once a small circuit is loaded; quit and the background commands included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "simulator_host.h"

namespace {

const std::vector<std::string> kCircuit = {"rc with a diode",
                                           "V1 1 0 PULSE(0 5 1u 1u 1u 4u 10u)",
                                           "R1 1 2 1k",
                                           "D1 2 3 dmod",
                                           "C1 3 0 1n",
                                           "I1 3 0 EXTERNAL",
                                           ".model dmod D(IS=1e-14)",
                                           ".tran 1u 30u",
                                           ".end"};

}  // namespace

// The library is loaded before the first input, so that libFuzzer counts its code's coverage.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SimulatorHost::Instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SimulatorHost& simulator = fuzz::SimulatorHost::Instance();
  if (simulator.Circ(kCircuit) == 1) {
    std::fprintf(stderr, "the small circuit no longer loads\n");
    std::abort();
  }
  for (const std::string& line : fuzz::Lines(data, size)) simulator.Command(line);
  simulator.Query();
  simulator.Reset();
  return 0;
}
