# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, whose C++
# library has std::thread and std::mutex).
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(cx_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${cx_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${cx_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${cx_mingw_triple}-windres)

# Headers and libraries of the target come from the cross tree (and from the prefixes given in
# CMAKE_PREFIX_PATH); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${cx_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The compiler's own run time (libgcc, libstdc++, winpthread) is linked into each executable and
# DLL, so that they run with nothing beside them but the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Run the target's programs (test discovery, ctest) under Wine unless told otherwise.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(cx_wine NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(cx_wine NAMES wine64 wine)
  if(cx_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${cx_wine})
  endif()
endif()
