# Installs the build tree into a scratch root, then runs the murl installed
# there: its version, and a command that reads a home (an empty one of its
# own). Run by ctest as
#   cmake -DBUILD_DIR=... -DVERSION=... -DWINDOWS=ON|OFF [-DEMULATOR=...] -P install_test.cmake
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(base "$ENV{TMPDIR}")
else()
  set(base /tmp)
endif()
# cmake --install records what it installed in the build tree; a user who
# may not write there (the suite run as another user over a tree that is not
# theirs) cannot install from it, which says nothing of the install rules.
execute_process(COMMAND "${CMAKE_COMMAND}" -E touch "${BUILD_DIR}/install_manifest.txt"
                RESULT_VARIABLE writable OUTPUT_QUIET ERROR_QUIET)
if(NOT writable EQUAL 0)
  message("install test skipped: this user may not write the build tree ${BUILD_DIR}")
  return()
endif()

string(RANDOM LENGTH 12 suffix)
set(scratch "${base}/kiv-install-test-${suffix}")
file(MAKE_DIRECTORY "${scratch}")

function(fail text)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR "${text}")
endfunction()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${scratch}/root"
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT code EQUAL 0)
  fail("cmake --install failed (${code}): ${out}")
endif()

if(WINDOWS)
  set(murl "${scratch}/root/murl.exe")
  set(expected murl.exe README.md LICENSE CHANGELOG licenses/README licenses/sqlite.txt
               licenses/mingw-w64.txt licenses/gcc-runtime.txt)
else()
  set(murl "${scratch}/root/bin/murl")
  set(expected bin/murl bin/murl-bridge share/man/man1/murl.1.gz share/man/man1/murl-bridge.1.gz share/bash-completion/completions/murl
               share/zsh/vendor-completions/_murl share/fish/vendor_completions.d/murl.fish
               share/doc/kiv/README.md share/doc/kiv/LICENSE share/doc/kiv/copyright
               share/doc/kiv/changelog.gz share/doc/kiv/licenses/README
               share/doc/kiv/licenses/libsodium.txt share/doc/kiv/licenses/sqlite.txt)
endif()
foreach(file ${expected})
  if(NOT EXISTS "${scratch}/root/${file}")
    fail("the install put no ${file} under the prefix")
  endif()
endforeach()

execute_process(COMMAND ${EMULATOR} "${murl}" --version RESULT_VARIABLE code
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(STRIP "${out}" out)
if(NOT code EQUAL 0 OR NOT out STREQUAL "murl (kiv v${VERSION})")
  fail("the installed murl --version said \"${out}\" (exit ${code}): ${err}")
endif()

file(MAKE_DIRECTORY "${scratch}/home")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "KIV_HOME=${scratch}/home" ${EMULATOR} "${murl}"
                        list --json
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(STRIP "${out}" out)
if(NOT code EQUAL 0 OR NOT out STREQUAL "[]")
  fail("the installed murl list --json said \"${out}\" (exit ${code}): ${err}")
endif()

if(NOT WINDOWS)
  # The installed bash completion completes a command and a command's option.
  set(completion "${scratch}/root/share/bash-completion/completions/murl")
  execute_process(
    COMMAND bash -c "source \"$1\"; COMP_WORDS=(murl se); COMP_CWORD=1; _murl; \
echo \"\${COMPREPLY[*]}\"; COMP_WORDS=(murl alarms alice --j); COMP_CWORD=3; _murl; \
echo \"\${COMPREPLY[*]}\"" completion "${completion}"
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0 OR NOT out STREQUAL "send\n--json\n")
    fail("the installed bash completion gave \"${out}\" (exit ${code}): ${err}")
  endif()
  # The fish completion the same way; the zsh one is at least read whole.
  set(completion "${scratch}/root/share/fish/vendor_completions.d/murl.fish")
  execute_process(
    COMMAND fish -c "source $argv[1]; complete -C 'murl se'; complete -C 'murl alarms alice --j'"
            "${completion}"
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0 OR NOT out MATCHES "^send\t[^\n]*\n--json\t[^\n]*\n$")
    fail("the installed fish completion gave \"${out}\" (exit ${code}): ${err}")
  endif()
  execute_process(COMMAND zsh -n "${scratch}/root/share/zsh/vendor-completions/_murl"
                  RESULT_VARIABLE code ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    fail("zsh cannot read the installed completion: ${err}")
  endif()
  # The installed page is the one the installed program writes, compressed
  # with neither a file name nor a time in its header (flags and time zero),
  # and man reads it.
  set(installed "${scratch}/root/share/man/man1/murl.1.gz")
  execute_process(COMMAND "${murl}" man-page OUTPUT_VARIABLE page RESULT_VARIABLE code)
  execute_process(COMMAND gzip -dc "${installed}" OUTPUT_VARIABLE unpacked RESULT_VARIABLE unzipped)
  if(NOT code EQUAL 0 OR NOT unzipped EQUAL 0 OR NOT page STREQUAL unpacked)
    fail("the installed murl.1.gz is not the page the installed murl writes")
  endif()
  file(READ "${installed}" header LIMIT 8 HEX)
  if(NOT header STREQUAL "1f8b080000000000")
    fail("the installed murl.1.gz has a header of ${header}, not gzip's with no name and no time")
  endif()
  execute_process(COMMAND man -l "${installed}" RESULT_VARIABLE code OUTPUT_VARIABLE shown
                  ERROR_VARIABLE err)
  if(NOT code EQUAL 0 OR NOT shown MATCHES "murl doctor")
    fail("man -l cannot show the installed murl.1.gz (exit ${code}): ${err}")
  endif()
endif()
file(REMOVE_RECURSE "${scratch}")
