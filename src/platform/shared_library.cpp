#include "platform/shared_library.h"

#if defined(_WIN32)
#include "platform/windows_text.h"
#else
#include <dlfcn.h>
#endif

namespace platform {

namespace {
thread_local std::string lastError;
}

#if defined(_WIN32)

LibraryHandle LoadSharedLibrary(const std::string& path) {
  if (path.empty()) {
    lastError = "empty path";
    return nullptr;
  }
  // No box of the system's for a file that is no loadable image: the failure is reported here.
  DWORD previousMode = 0;
  const BOOL modeSet =
      SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE module = LoadLibraryW(windows::SystemPath(path).c_str());
  const DWORD error = GetLastError();
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  if (module == nullptr) lastError = path + ": " + windows::ErrorMessage(error);
  return reinterpret_cast<LibraryHandle>(module);
}

void* BindSymbol(LibraryHandle library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void ReleaseSharedLibrary(LibraryHandle library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

LibraryHandle FindLoadedLibrary(const std::string& path) {
  HMODULE module = nullptr;
  if (path.empty() || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                          windows::SystemPath(path).c_str(), &module)) {
    return nullptr;
  }
  return reinterpret_cast<LibraryHandle>(module);
}

#else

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

LibraryHandle FindLoadedLibrary(const std::string& path) {
  if (path.empty()) return nullptr;
  // RTLD_NOLOAD loads nothing; the reference it takes on a loaded library is given back at once.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle;
}

#endif

std::string LastLoadError() { return lastError; }

}  // namespace platform
