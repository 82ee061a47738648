// Loading a shared library at run time and binding its exports by name.
#pragma once

#include <string>

namespace platform {

using LibraryHandle = void*;

// Loads the library at path. A path without a slash is looked up by the loader's own search
// order (the executable's run path, LD_LIBRARY_PATH, the system directories). Returns null on
// failure; LastLoadError() then says why.
LibraryHandle LoadSharedLibrary(const std::string& path);

// Address of the export called name, or null when the library does not export it.
void* BindSymbol(LibraryHandle library, const char* name);

// Releases a library loaded by LoadSharedLibrary. A null handle is ignored.
void ReleaseSharedLibrary(LibraryHandle library);

// The loader's message for the last failed load on this thread.
std::string LastLoadError();

}  // namespace platform
