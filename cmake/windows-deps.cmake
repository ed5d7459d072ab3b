# Dependencies of the Windows build. Debian ships no MinGW builds of them:
# SQLite compiles from its amalgamation, which scripts/deps.sh fetches into
# the build directory; fmt, nlohmann-json and CLI11 come from the headers of
# the native packages, reached through a staging directory that links to just
# their folders (the system include directory itself would bring in glibc's
# headers); GoogleTest builds from the sources of Debian's googletest.
enable_language(C)

# Every program carries the application manifest of cmake/windows/: windres
# compiles it into a resource that the linker takes in.
enable_language(RC)
set(KIV_PROGRAM_MANIFEST ${CMAKE_SOURCE_DIR}/cmake/windows/program.manifest)
configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/program.rc.in ${CMAKE_BINARY_DIR}/program.rc @ONLY)
set(KIV_PROGRAM_RC ${CMAKE_BINARY_DIR}/program.rc)

set(KIV_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps CACHE PATH "Fetched dependencies of the Windows build")
set(KIV_SQLITE_DIR ${KIV_DEPS_DIR}/sqlite3)
if(NOT EXISTS ${KIV_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "No SQLite amalgamation in ${KIV_SQLITE_DIR}: run scripts/deps.sh windows")
endif()
add_library(kiv_sqlite3 STATIC ${KIV_SQLITE_DIR}/sqlite3.c)
target_include_directories(kiv_sqlite3 SYSTEM PUBLIC ${KIV_SQLITE_DIR})
target_compile_definitions(kiv_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0
                                               SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_LOAD_EXTENSION)
set(KIV_SQLITE3_TARGET kiv_sqlite3)

set(KIV_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/_staged_include)
file(MAKE_DIRECTORY ${KIV_STAGED_INCLUDE})
foreach(header_dir nlohmann fmt CLI)
  if(NOT EXISTS /usr/include/${header_dir})
    message(FATAL_ERROR "/usr/include/${header_dir} is missing: run scripts/deps.sh windows")
  endif()
  file(CREATE_LINK /usr/include/${header_dir} ${KIV_STAGED_INCLUDE}/${header_dir} SYMBOLIC)
endforeach()

add_library(kiv_header_only INTERFACE)
target_include_directories(kiv_header_only SYSTEM INTERFACE ${KIV_STAGED_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS kiv_header_only)
# fmt's compiled part is built into the library (cmake/fmt_library.cpp), as
# on Linux: header-only fmt would compile it again in every source file.
add_library(kiv_fmt INTERFACE)
target_link_libraries(kiv_fmt INTERFACE kiv_header_only)
add_library(fmt::fmt ALIAS kiv_fmt)
set(KIV_FMT_TARGET kiv_fmt)
add_library(CLI11::CLI11 ALIAS kiv_header_only)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
# The GoogleTest sources define the GTest:: names themselves.
