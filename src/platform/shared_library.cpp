#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

namespace {
thread_local std::string lastError;
}

LibraryHandle LoadSharedLibrary(const std::string& path) {
  if (path.empty()) {
    lastError = "empty path";
    return nullptr;
  }
  // RTLD_LOCAL keeps two loaded simulators (or a simulator and a test fixture) from resolving
  // each other's symbols; RTLD_NOW reports missing dependencies at load time, not mid-run.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lastError = why != nullptr ? why : "unknown error";
  }
  return handle;
}

void* BindSymbol(LibraryHandle library, const char* name) {
  if (library == nullptr) return nullptr;
  return dlsym(library, name);
}

void ReleaseSharedLibrary(LibraryHandle library) {
  if (library != nullptr) dlclose(library);
}

std::string LastLoadError() { return lastError; }

}  // namespace platform
