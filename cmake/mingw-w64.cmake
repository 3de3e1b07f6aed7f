# Cross build for Windows with Debian's mingw-w64 (posix thread model), shared by
# mingw-w64-i686.cmake and mingw-w64-x86_64.cmake, which set VARNOK_MINGW_CPU first.
if(NOT VARNOK_MINGW_CPU)
  message(FATAL_ERROR "use cmake/mingw-w64-i686.cmake or cmake/mingw-w64-x86_64.cmake")
endif()
set(_triplet ${VARNOK_MINGW_CPU}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VARNOK_MINGW_CPU})
# The posix variants: std::thread, std::mutex and friends come from winpthreads.
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)
set(CMAKE_AR ${_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triplet}-ranlib CACHE FILEPATH "")

# Windows 7 API level everywhere, including the libraries scripts/windows-deps builds.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601")
# Fully static programs: libgcc, libstdc++ and winpthread are linked in, no DLL beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
if(VARNOK_MINGW_CPU STREQUAL "i686")
  # Up to 4 GiB of address space on 64-bit Windows instead of 2 GiB.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
endif()

# Libraries and headers only from the target's own trees (Debian's mingw packages and the
# prefix of scripts/windows-deps, which Dependencies.cmake adds); programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the .exe files under wine, with a prefix of their own in
# the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine)
