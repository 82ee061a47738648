// The circuits whose answers the simulator's builds and paths are held to, and how far two of
// their answers may differ.
#pragma once

#include <filesystem>
#include <vector>

namespace corvex_test {

// Every deck of bench/corvex/circuits and examples, in name order, then the benchmark's RC and
// its two ladders, written into dir.
std::vector<std::filesystem::path> AnswerCircuits(const std::filesystem::path& dir);

// How far a value of this vector may lie from the same value reached another way: kPlainBound
// times the vector's largest magnitude, plus the smallest normal double.
double StatedBound(const std::vector<double>& values);

}  // namespace corvex_test
