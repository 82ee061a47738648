#include "circuits.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "transient.h"

namespace corvex_test {

namespace fs = std::filesystem;

namespace {

// An RC ladder of the benchmark's, sections long.
std::string Ladder(int sections, const char* stop) {
  std::ostringstream s;
  s << "RC ladder " << sections << "\nV1 1 0 1\n";
  for (int k = 1; k <= sections; ++k)
    s << "R" << k << " " << k << " " << k + 1 << " 1\nC" << k << " " << k + 1 << " 0 1u ic=0\n";
  s << ".tran 1e-06 " << stop << " uic\n.end\n";
  return s.str();
}

}  // namespace

std::vector<fs::path> AnswerCircuits(const fs::path& dir) {
  const fs::path source = CORVEX_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const fs::path& decks : {source / "bench/corvex/circuits", source / "examples"})
    for (const auto& entry : fs::directory_iterator(decks))
      if (entry.path().extension() == ".cir") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  const std::pair<const char*, std::string> benchmark[] = {
      {"rc.cir",
       "RC\nV1 1 0 1\nR1 1 2 1\nC1 2 0 1 ic=0\nV2 11 0 EXTERNAL 2\n.tran 1e-05 3 uic\n.end\n"},
      {"ladder_1000.cir", Ladder(1000, "0.01")},
      {"ladder_10000.cir", Ladder(10000, "0.001")}};
  for (const auto& [name, text] : benchmark) {
    std::ofstream(dir / name) << text;
    files.push_back(dir / name);
  }
  return files;
}

double StatedBound(const std::vector<double>& values) {
  double largest = 0.0;
  for (double value : values) largest = std::max(largest, std::abs(value));
  return corvex::kPlainBound * largest + std::numeric_limits<double>::min();
}

}  // namespace corvex_test
