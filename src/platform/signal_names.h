// The usual names of the signals (on Windows, the exception codes) that end a program that
// crashed: "SIGSEGV", "EXCEPTION_ACCESS_VIOLATION". Allocates nothing, so a crash handler may
// use it.
#pragma once

#include <csignal>

namespace platform {

#if defined(_WIN32)
// An exception code as a process's exit code shows it (0xC0000005), held in an int.
constexpr const char* KnownSignalName(int signal) {
  switch (static_cast<unsigned>(signal)) {
    case 0xC0000005u:
      return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC0000006u:
      return "EXCEPTION_IN_PAGE_ERROR";
    case 0xC00000FDu:
      return "EXCEPTION_STACK_OVERFLOW";
    case 0xC000001Du:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000096u:
      return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC0000094u:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095u:
      return "EXCEPTION_INT_OVERFLOW";
    case 0xC000008Eu:
      return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xC0000090u:
      return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC000008Cu:
      return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0x80000003u:
      return "EXCEPTION_BREAKPOINT";
    case 0xC0000374u:
      return "STATUS_HEAP_CORRUPTION";
    case 0xC0000409u:
      return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xC000013Au:
      return "STATUS_CONTROL_C_EXIT";
    case 0xE06D7363u:
      return "an uncaught C++ exception";
    default:
      return nullptr;
  }
}
#else
constexpr const char* KnownSignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGKILL:
      return "SIGKILL";
    case SIGTERM:
      return "SIGTERM";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return nullptr;
  }
}
#endif

}  // namespace platform
