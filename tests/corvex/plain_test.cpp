// The run's accelerations against their plain reference paths (the variable plain): every stored
// vector of every circuit the bench and the benchmark run, compared.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "circuits.h"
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

// The same points at the same times, bit for bit, and every other value within the bound of
// RunOptions: kPlainBound times the largest magnitude of its vector, and below the smallest
// normal double. Linear circuits' answers
// differ in their last bits (another elimination order, another solve), which shows the two
// runs took different paths.
TEST(PlainPaths, StoreWhatTheFastPathsStoreWithinTheStatedBound) {
  const fs::path temp = FreshTempDir("corvex_plain");
  Host host;
  int differing = 0;
  for (const fs::path& file : AnswerCircuits(temp)) {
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
      const double bound = StatedBound(a);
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
