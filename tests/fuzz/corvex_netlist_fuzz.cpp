// The bundled simulator's netlist reader: any lines through Corvex_Circ, then a run of whatever
// analysis they set up (the fuzzing build keeps every run to a few thousand points).
#include <cstdint>

#include "fuzz_input.h"
#include "simulator_host.h"

// The library is loaded before the first input, so that libFuzzer counts its code's coverage.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SimulatorHost::Instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SimulatorHost& simulator = fuzz::SimulatorHost::Instance();
  if (simulator.Circ(fuzz::Lines(data, size)) != 1) simulator.Command("run");
  simulator.Query();
  simulator.Reset();
  return 0;
}
