// Handing freed memory back to the system.
#pragma once

namespace platform {

// The allocator keeps the memory of freed blocks for later allocations of the same process. After
// a burst of many small blocks freed at once (a flood of posted lines drained), little of it is
// asked for again; this hands whole unused pages back, so that the burst does not stay in the
// process's memory for good. Costs a walk over the allocator's free lists: call it seldom.
void ReturnFreedMemory();

// Large blocks (a text pane's buffers of megabytes, grown and shrunk over and over) get pages of
// their own that go back to the system when freed, and free memory at the top of the heap goes
// back once a megabyte of it has gathered. Left to itself the allocator raises both bounds to the
// largest block freed so far, and a flood of output then keeps tens of megabytes it no longer
// uses. Call once, early.
void KeepLargeFreedBlocksReturnable();

}  // namespace platform
