// The plan of a factorization's solve schedule (see Factors in sparse.h), shared by the solver's
// wrapper, which keeps one for every structure it hands out, and the schedule's builder.
#pragma once

#include <vector>

#include "sparse.h"

namespace corvex {

// A schedule, and what it was made for: every operation's unknown (-1 for padding, n + k for the
// final value of k) and where its carry's value comes from, every entry's slot and where its
// value comes from, and every column's pivot. A value comes from Triangular::values by
// its index (-1: none); U's are divided by their row's pivot.
struct Factors::Plan {
  unsigned structure = 0;  // of the factors it was made for (see Extracted)
  int n = 0, lanes = 1;
  size_t factorEntries = 0;
  std::vector<int> unknown, carry, pivot;
  std::vector<int> ends, runs, aside;  // as the factors keep them
  std::vector<int> entry, slot;
};

}  // namespace corvex
