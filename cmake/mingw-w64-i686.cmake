# Toolchain for the Windows programs: 32-bit, i686-w64-mingw32.
set(VARNOK_MINGW_CPU i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
