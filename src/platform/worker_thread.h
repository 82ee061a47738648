// Worker threads that nobody joins, and giving up the processor.
#pragma once

#include <cstddef>

namespace platform {

inline constexpr std::size_t kWorkerStackBytes = 4u * 1024u * 1024u;

using ThreadProc = int (*)(void* argument);

// Starts proc(argument) on a new thread with the given stack size and detaches it at once: no
// handle is kept and its exit code is not read. False when the thread could not be started; the
// argument then still belongs to the caller.
bool StartDetachedThread(ThreadProc proc, void* argument,
                         std::size_t stackBytes = kWorkerStackBytes);

// Gives up the rest of the calling thread's time slice.
void YieldTimeSlice();

}  // namespace platform
