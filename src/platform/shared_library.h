// Loading a shared library at run time and binding its exports by name.
#pragma once

#include <string>

namespace platform {

using LibraryHandle = void*;

// How the system names a shared library file: "corvex" is "corvex.dll" on Windows and
// "libcorvex.so" on Linux.
#if defined(_WIN32)
inline constexpr char kLibraryPrefix[] = "";
inline constexpr char kLibrarySuffix[] = ".dll";
#else
inline constexpr char kLibraryPrefix[] = "lib";
inline constexpr char kLibrarySuffix[] = ".so";
#endif

// Loads the library at path. A bare file name is looked up by the loader's own search order (on
// Linux the executable's run path, LD_LIBRARY_PATH, the system directories; on Windows the
// executable's directory, the system directories, PATH). Returns null on failure;
// LastLoadError() then says why, in the loader's own words.
LibraryHandle LoadSharedLibrary(const std::string& path);

// Address of the export called name, or null when the library does not export it.
void* BindSymbol(LibraryHandle library, const char* name);

// Releases a library loaded by LoadSharedLibrary. A null handle is ignored.
void ReleaseSharedLibrary(LibraryHandle library);

// The loader's message for the last failed load on this thread.
std::string LastLoadError();

// The handle of the library at path when it is loaded in this process now, else null. Loads
// nothing and keeps no reference: the handle is valid only while the library stays loaded.
LibraryHandle FindLoadedLibrary(const std::string& path);

}  // namespace platform
