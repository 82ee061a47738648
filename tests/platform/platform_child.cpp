// A child for the child-process tests: does what its arguments say.
//   exit N         exits with status N
//   print NAME     writes "NAME=value" of the variable to standard output, and "err" to standard
//                  error
//   sleep S        sleeps S seconds, then exits with 0
//   crash          writes to an address that is never mapped
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* what = argv[1];
  if (std::strcmp(what, "exit") == 0 && argc > 2) return std::atoi(argv[2]);
  if (std::strcmp(what, "print") == 0 && argc > 2) {
    const char* value = std::getenv(argv[2]);
    std::printf("%s=%s\n", argv[2], value != nullptr ? value : "(unset)");
    std::fflush(stdout);
    std::fprintf(stderr, "err\n");
    return 0;
  }
  if (std::strcmp(what, "sleep") == 0 && argc > 2) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
    return 0;
  }
  if (std::strcmp(what, "crash") == 0) {
    // An address in the first page, which is never mapped; not null, which the undefined-
    // behaviour sanitizer would catch before the system does.
    auto* nowhere = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(argc) * 8);
    *nowhere = 1;
    return 0;
  }
  return 2;
}
