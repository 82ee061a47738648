// The simulator's answers on the circuits the bench and the benchmark run, every stored vector:
// written on one system, checked on another (the Windows build under Wine against the Linux
// build). Times must be the same to the last bit; every other value the same or within
// kPlainBound of its vector's largest magnitude (the C libraries' exp and log, which nonlinear
// devices take, differ in their last bits), and below the smallest normal double.
//
//   corvex_answers --write FILE     the answers of this build
//   corvex_answers --against FILE   this build's against those; exit status 1 when any is off
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "circuits.h"
#include "host.h"
#include "transient.h"

namespace {

namespace fs = std::filesystem;

using Answers = std::map<std::string, std::vector<double>>;  // "circuit vector" -> its values

// Every vector of every circuit's run; a run that fails or makes no plot shows as a vector
// "circuit (failed)" without values.
Answers Run(const fs::path& temp) {
  Answers answers;
  corvex_test::Host host;
  host.recordPoints = false;
  for (const fs::path& file : corvex_test::AnswerCircuits(temp)) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string before = host.CurPlot();
    // A deck with a control section runs itself.
    const int sourced = host.Command("source " + file.string());
    if (text.str().find(".control") == std::string::npos &&
        (sourced != 0 || host.Command("run") != 0))
      answers[file.filename().string() + " (failed)"];
    const std::string plot = host.CurPlot();
    if (plot == before) answers[file.filename().string() + " (failed)"];
    for (const std::string& name : host.AllVecs(plot))
      answers[file.filename().string() + " " + name] = host.Values(plot + "." + name);
    host.Command("destroy " + plot);
  }
  return answers;
}

// As bytes: per vector its name's length, the name, the count and the values.
bool Write(const Answers& answers, const char* path) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& [what, values] : answers) {
    const uint64_t length = what.size(), count = values.size();
    out.write(reinterpret_cast<const char*>(&length), sizeof length).write(what.data(), length);
    out.write(reinterpret_cast<const char*>(&count), sizeof count);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(count * sizeof(double)));
  }
  return static_cast<bool>(out);
}

Answers Read(const char* path) {
  Answers answers;
  std::ifstream in(path, std::ios::binary);
  for (uint64_t length = 0; in.read(reinterpret_cast<char*>(&length), sizeof length);) {
    std::string what(length, '\0');
    uint64_t count = 0;
    in.read(what.data(), static_cast<std::streamsize>(length));
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    std::vector<double> values(count);
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(count * sizeof(double)));
    if (!in) break;
    answers[what] = std::move(values);
  }
  return answers;
}

// Why the values differ beyond what they may, or empty.
std::string Compare(const std::string& what, const std::vector<double>& mine,
                    const std::vector<double>& theirs) {
  if (mine.size() != theirs.size())
    return std::to_string(mine.size()) + " values, not " + std::to_string(theirs.size());
  const bool time = what.ends_with(" time");
  const double bound = time ? 0.0 : corvex_test::StatedBound(theirs);
  for (size_t k = 0; k < mine.size(); ++k)
    if (!(std::abs(mine[k] - theirs[k]) <= bound) && !(time && mine[k] == theirs[k])) {
      std::ostringstream why;
      why.precision(17);
      why << "point " << k << ": " << mine[k] << ", not " << theirs[k];
      return why.str();
    }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::strcmp(argv[1], "--write") != 0 && std::strcmp(argv[1], "--against") != 0)) {
    std::cerr << "usage: corvex_answers --write FILE | --against FILE\n";
    return 2;
  }
  const fs::path temp = corvex_test::FreshTempDir("corvex_answers");
  const Answers answers = Run(temp);
  fs::remove_all(temp);
  if (std::strcmp(argv[1], "--write") == 0) return Write(answers, argv[2]) ? 0 : 1;
  const Answers reference = Read(argv[2]);
  if (reference.empty()) {
    std::cerr << "no answers in " << argv[2] << "\n";
    return 1;
  }
  int off = 0, same = 0;
  auto report = [&](const std::string& what, const std::string& why) {
    if (++off <= 20) std::cout << what << ": " << why << "\n";
  };
  for (const auto& [what, values] : reference) {
    auto it = answers.find(what);
    if (it == answers.end()) {
      report(what, "missing");
    } else if (const std::string why = Compare(what, it->second, values); !why.empty()) {
      report(what, why);
    } else {
      same += it->second == values;
    }
  }
  for (const auto& [what, values] : answers)
    if (!reference.contains(what)) report(what, "not in the reference");
  std::cout << answers.size() << " vectors: " << same << " the same to the last bit, "
            << answers.size() - same - off << " within the bound, " << off << " off\n";
  return off == 0 && !::testing::Test::HasFailure() ? 0 : 1;
}
