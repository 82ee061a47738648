// Failures of the system made to order, for the tests of how the library lives through them.
// The test program defines pthread_create, mmap and mremap itself; the library loaded into it
// calls these, which pass every call on to the system's own unless a test has armed a failure.
#pragma once

#include <cstddef>

namespace corvex_test::faults {

// Of the next thread starts, the first `pass` go ahead, the `fail` after them fail with EAGAIN
// (as under a limit on processes), and every later one goes ahead again.
void FailThreads(int pass, int fail);
// Anonymous mappings, and growths of a mapping, to at least bytes fail with ENOMEM, as when
// the address space is used up; 0: none does.
void FailMappingsFrom(size_t bytes);
// Arms nothing any more and sets the counts to 0.
void Reset();
// How many failures were made since the last Reset.
int ThreadsFailed();
int MappingsFailed();

}  // namespace corvex_test::faults
