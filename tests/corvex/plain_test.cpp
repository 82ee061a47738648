// The run's accelerations against their plain reference paths (the variable plain): every stored
// vector of every circuit the bench and the benchmark run, compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "transient.h"

namespace corvex_test {
namespace {

namespace fs = std::filesystem;

using Vectors = std::vector<std::pair<std::string, std::vector<double>>>;

// Every vector of the plot of the circuit's run, with the plain paths or without.
Vectors RunAndRead(Host& host, const fs::path& file, bool plain) {
  EXPECT_EQ(host.Command(plain ? "set plain = 1" : "set plain = 0"), 0);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const bool controlled = text.str().find(".control") != std::string::npos;
  const std::string before = host.CurPlot();
  const int sourced = host.Command("source " + file.string());
  // A deck with a control section runs itself (and may end with quit, which returns 1).
  if (!controlled) {
    EXPECT_EQ(sourced, 0) << file;
    EXPECT_EQ(host.Command("run"), 0) << file;
  }
  const std::string plot = host.CurPlot();
  EXPECT_NE(plot, before) << file << ": no run";
  Vectors out;
  for (const std::string& name : host.AllVecs(plot))
    out.emplace_back(name, host.Values(plot + "." + name));
  host.Command("destroy " + plot);
  return out;
}

// An RC ladder of the benchmark's, sections long.
std::string Ladder(int sections, const char* stop) {
  std::ostringstream s;
  s << "RC ladder " << sections << "\nV1 1 0 1\n";
  for (int k = 1; k <= sections; ++k)
    s << "R" << k << " " << k << " " << k + 1 << " 1\nC" << k << " " << k + 1 << " 0 1u ic=0\n";
  s << ".tran 1e-06 " << stop << " uic\n.end\n";
  return s.str();
}

std::vector<fs::path> Circuits(const fs::path& temp) {
  const fs::path source = CORVEX_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const fs::path& dir : {source / "bench/corvex/circuits", source / "examples"})
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".cir") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  const std::pair<const char*, std::string> benchmark[] = {
      {"rc.cir",
       "RC\nV1 1 0 1\nR1 1 2 1\nC1 2 0 1 ic=0\nV2 11 0 EXTERNAL 2\n.tran 1e-05 3 uic\n.end\n"},
      {"ladder_1000.cir", Ladder(1000, "0.01")},
      {"ladder_10000.cir", Ladder(10000, "0.001")}};
  for (const auto& [name, text] : benchmark) {
    std::ofstream(temp / name) << text;
    files.push_back(temp / name);
  }
  return files;
}

// The same points at the same times, bit for bit, and every other value within the bound of
// RunOptions: kPlainBound times the largest magnitude of its vector, and below the smallest
// normal double. Linear circuits' answers
// differ in their last bits (another elimination order, another solve), which shows the two
// runs took different paths.
TEST(PlainPaths, StoreWhatTheFastPathsStoreWithinTheStatedBound) {
  const fs::path temp = FreshTempDir("corvex_plain");
  Host host;
  int differing = 0;
  for (const fs::path& file : Circuits(temp)) {
    SCOPED_TRACE(file.filename().string());
    const Vectors fast = RunAndRead(host, file, false), plain = RunAndRead(host, file, true);
    ASSERT_FALSE(fast.empty());
    ASSERT_EQ(fast.size(), plain.size());
    bool same = true;
    for (size_t v = 0; v < fast.size(); ++v) {
      const auto& [name, a] = fast[v];
      const std::vector<double>& b = plain[v].second;
      ASSERT_EQ(name, plain[v].first);
      ASSERT_EQ(a.size(), b.size()) << name;
      double largest = 0.0;
      for (double value : a) largest = std::max(largest, std::abs(value));
      const double bound = corvex::kPlainBound * largest + std::numeric_limits<double>::min();
      for (size_t k = 0; k < a.size(); ++k) {
        if (name == "time") {
          ASSERT_EQ(a[k], b[k]) << "point " << k;
        }
        ASSERT_LE(std::abs(a[k] - b[k]), bound) << name << " point " << k;
        same = same && a[k] == b[k];
      }
    }
    if (!same) ++differing;
  }
  EXPECT_GE(differing, 3) << "the plain paths were not taken";
  fs::remove_all(temp);
}

}  // namespace
}  // namespace corvex_test
