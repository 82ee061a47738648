// The window's thread as a role that functions check at their entry.
//
// The thread that creates the main window takes the role; functions meant for it start with
// CX_WINDOW_THREAD_ONLY(), which ends the program with a message naming the function when it is
// called from any other thread. The check is on in every build: it costs one comparison, and a
// control or the attachment touched from a wrong thread would otherwise fail later, somewhere
// else, or not at all on the machine where the fault was made.
#pragma once

namespace platform {

// The calling thread becomes the window's thread; ends the role when takeRole is false.
void SetWindowThread(bool takeRole);

// True on the window's thread, and on every thread while no thread has the role (a test of a
// part that runs without any window).
bool OnWindowThread();

// Ends the program: function was called off the window's thread.
[[noreturn]] void WrongThread(const char* function);

}  // namespace platform

#define CX_WINDOW_THREAD_ONLY()                                           \
  do {                                                                    \
    if (!::platform::OnWindowThread()) ::platform::WrongThread(__func__); \
  } while (false)
