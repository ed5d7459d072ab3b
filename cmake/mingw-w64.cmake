# Cross-builds the Windows programs with MinGW-w64 (posix thread model) and
# runs them under Wine. Programs are linked statically, so no runtime DLL
# needs to sit beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 without debug information: -g makes the test program fourteen times
# larger, and at -O3 GCC 12 raises a false -Wrestrict inside libstdc++.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs every test program, and the test discovery, through Wine.
find_program(KIV_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KIV_WINE_LOADER)
  find_program(KIV_WINE_LOADER NAMES wine64 wine)
endif()
if(KIV_WINE_LOADER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIV_WINE_LOADER})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
