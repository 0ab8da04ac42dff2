# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix flavour,
# whose std::thread runs on winpthreads):
#
#   cmake --preset windows        (or: cmake -S . -B <dir> --toolchain cmake/toolchains/mingw-w64.cmake)
#
# The programs are linked statically, so that an .exe needs no MinGW DLL next
# to it. Where Wine is installed it is the emulator: CTest, and GoogleTest's
# discovery of the tests, run the .exe files through it (README.md,
# "Platforms", says how to start the Wine session first; scripts/check-windows
# does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRISK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRISK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRISK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BRISK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BRISK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(BRISK_WINE NAMES wine wine64)
if(BRISK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRISK_WINE})
endif()
