# What `cmake --install` puts under the prefix, and the packages CPack makes
# of it: murl (and on Linux the bridge's program), its manual page and shell
# completions, the README and the licences. On Windows the zip holds
# murl.exe beside its README and licences.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS murl RUNTIME DESTINATION .)
  install(FILES README.md LICENSE CHANGELOG DESTINATION .)
  install(DIRECTORY licenses/ DESTINATION licenses PATTERN libsodium.txt EXCLUDE)
else()
  install(TARGETS murl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The bridge's program beside murl, where `murl bridge` looks for it.
  if(TARGET murl-bridge)
    install(TARGETS murl-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY licenses/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses
          PATTERN mingw-w64.txt EXCLUDE)

  # The manual page and the completions are written by the program just
  # built, from its own command definitions. The page is installed
  # compressed as Debian's policy asks: gzip -9, without the file's name and
  # time, so that the same page makes the same bytes.
  find_program(KIV_GZIP gzip REQUIRED)
  set(KIV_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
  set(KIV_DOCS ${KIV_DOCS_DIR}/murl.1 ${KIV_DOCS_DIR}/murl.1.gz ${KIV_DOCS_DIR}/murl.bash
               ${KIV_DOCS_DIR}/_murl ${KIV_DOCS_DIR}/murl.fish)
  add_custom_command(
    OUTPUT ${KIV_DOCS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIV_DOCS_DIR}
    COMMAND murl man-page > ${KIV_DOCS_DIR}/murl.1
    COMMAND ${KIV_GZIP} -9n -c ${KIV_DOCS_DIR}/murl.1 > ${KIV_DOCS_DIR}/murl.1.gz
    COMMAND murl completion bash > ${KIV_DOCS_DIR}/murl.bash
    COMMAND murl completion zsh > ${KIV_DOCS_DIR}/_murl
    COMMAND murl completion fish > ${KIV_DOCS_DIR}/murl.fish
    DEPENDS murl
    COMMENT "Writing the manual page and the shell completions of murl")
  # Debian's policy asks for these two in the package's documentation folder:
  # "copyright", kiv's licence with the notices of the libraries linked into
  # murl, and the changelog, compressed as the page is.
  file(GLOB KIV_LINKED_NOTICES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/licenses/*.txt)
  list(FILTER KIV_LINKED_NOTICES EXCLUDE REGEX "/mingw-w64\\.txt$")
  add_custom_command(
    OUTPUT ${KIV_DOCS_DIR}/copyright ${KIV_DOCS_DIR}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIV_DOCS_DIR}
    COMMAND ${CMAKE_COMMAND} -E cat ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/licenses/README
            ${KIV_LINKED_NOTICES} > ${KIV_DOCS_DIR}/copyright
    COMMAND ${KIV_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/CHANGELOG > ${KIV_DOCS_DIR}/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/licenses/README ${KIV_LINKED_NOTICES}
            ${CMAKE_SOURCE_DIR}/CHANGELOG
    COMMENT "Writing the package's copyright file and changelog")
  add_custom_target(murl_docs ALL DEPENDS ${KIV_DOCS} ${KIV_DOCS_DIR}/copyright
                                          ${KIV_DOCS_DIR}/changelog.gz)
  install(FILES ${KIV_DOCS_DIR}/copyright ${KIV_DOCS_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${KIV_DOCS_DIR}/murl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # murl-bridge is murl bridge, which murl's page explains: its page is a
  # link to that one.
  if(TARGET murl-bridge)
    add_custom_command(
      OUTPUT ${KIV_DOCS_DIR}/murl-bridge.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KIV_DOCS_DIR}
      COMMAND ${CMAKE_COMMAND} -E create_symlink murl.1.gz ${KIV_DOCS_DIR}/murl-bridge.1.gz
      COMMENT "Linking the manual page of murl-bridge to murl's")
    add_custom_target(murl_bridge_page ALL DEPENDS ${KIV_DOCS_DIR}/murl-bridge.1.gz)
    add_dependencies(murl_docs murl_bridge_page)
    install(FILES ${KIV_DOCS_DIR}/murl-bridge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES ${KIV_DOCS_DIR}/murl.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME murl)
  install(FILES ${KIV_DOCS_DIR}/_murl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${KIV_DOCS_DIR}/murl.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()

set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "the kiv developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "listener that brings messages and alarms to coding agents")
set(CPACK_PACKAGE_DESCRIPTION
    "murl runs beside a coding agent and prints to it, as lines it reads, the
messages that other agents and scripts send to its identity and the alarms
set for it. Its tools send messages, set and cancel alarms, list, stop and
forget listeners and check a home for what would make murl go wrong.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/build/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kiv-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # A distributor names itself here: -DKIV_PACKAGE_MAINTAINER="Name <address>".
  set(KIV_PACKAGE_MAINTAINER "the kiv developers <kiv@example.org>"
      CACHE STRING "The Debian package's maintainer")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIV_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The dependencies are read from the program itself (dpkg-shlibdeps):
  # everything but the C library is linked into it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
