# Toolchain for a 64-bit build of the Windows tests, for machines whose kernel runs no 32-bit
# programs (and so no 32-bit wine); the programs players get are 32-bit.
set(VARNOK_MINGW_CPU x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
