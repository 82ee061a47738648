// Handing freed memory back to the system.
#pragma once

namespace platform {

// The allocator keeps the memory of freed blocks for later allocations of the same process. After
// a burst of many small blocks freed at once (a flood of posted lines drained), little of it is
// asked for again; this hands whole unused pages back, so that the burst does not stay in the
// process's memory for good. Costs a walk over the allocator's free lists: call it seldom.
void ReturnFreedMemory();

}  // namespace platform
