// A child for the child-process tests: does what its arguments say.
//   exit N         exits with status N
//   print NAME     writes "NAME=value" of the variable to standard output, and "err" to standard
//                  error
//   sleep S        sleeps S seconds, then exits with 0
//   crash          writes to an address that is never mapped
//   touch PATH     makes an empty file at PATH, taken as the system gave it (wide on Windows)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
// The program's arguments as the system holds them, every character kept.
#include <shellapi.h>
#endif

namespace {

// An empty file at the second argument, its name as the system gave it.
int Touch([[maybe_unused]] char** argv) {
#if defined(_WIN32)
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return 2;
  std::FILE* file = count > 2 ? _wfopen(arguments[2], L"wb") : nullptr;
  LocalFree(arguments);
#else
  std::FILE* file = std::fopen(argv[2], "wb");
#endif
  if (file == nullptr) return 1;
  std::fclose(file);
  return 0;
}

}  // namespace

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
  if (std::strcmp(what, "touch") == 0 && argc > 2) return Touch(argv);
  if (std::strcmp(what, "crash") == 0) {
    // An address in the first page, which is never mapped; not null, which the undefined-
    // behaviour sanitizer would catch before the system does.
    auto* nowhere = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(argc) * 8);
    *nowhere = 1;
    return 0;
  }
  return 2;
}
