// How the sparse solver's analysis orders a diagonal block: its minimum-fill ordering, or a
// shallower one with no more fill whose triangular solves wait along shorter chains.
#pragma once

#include "sparse.h"

namespace corvex {

// The ordering asked for, and counts of the blocks ordered and of those that took the shallow
// ordering.
struct OrderingChoice {
  Ordering ordering;
  int ordered = 0, shallow = 0;
  bool chains = true;  // chains ordered by ChainOrder
};

// One block's ordering: the solver's minimum-fill ordering, or the shallow one when that has no
// more fill and a lower tree. Returns an estimate of the entries of L, 0 on failure.
int OrderBlockWith(int n, const int* ap, const int* ai, int* perm, OrderingChoice& choice);

}  // namespace corvex
