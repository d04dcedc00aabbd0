# Install rules and the Debian package.
include(GNUInstallDirs)

install(TARGETS sightcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian ships manual pages compressed; gzip -n keeps the archive free of time stamps.
find_program(SIGHTCHECK_GZIP gzip)
set(sightcheck_man_source ${CMAKE_CURRENT_SOURCE_DIR}/man/sightcheck.1)
if(SIGHTCHECK_GZIP)
  set(sightcheck_man_page ${CMAKE_CURRENT_BINARY_DIR}/sightcheck.1.gz)
  add_custom_command(OUTPUT ${sightcheck_man_page}
    COMMAND ${SIGHTCHECK_GZIP} -9 -n -c ${sightcheck_man_source} > ${sightcheck_man_page}
    DEPENDS ${sightcheck_man_source}
    COMMENT "Compressing the manual page")
  add_custom_target(sightcheck_man ALL DEPENDS ${sightcheck_man_page})
else()
  set(sightcheck_man_page ${sightcheck_man_source})
endif()
install(FILES ${sightcheck_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The launchers for the clients Debian has: each takes the repository as its one argument and
# returns when the client's window is closed. Their manual page is the tool's, which names them.
set(sightcheck_launchers sightcheck-gitg sightcheck-cola sightcheck-gitk sightcheck-tig)
foreach(launcher ${sightcheck_launchers})
  install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/launchers/${launcher}
    DESTINATION ${CMAKE_INSTALL_BINDIR})
  get_filename_component(sightcheck_man_name ${sightcheck_man_page} NAME)
  string(REPLACE "sightcheck" "${launcher}" sightcheck_man_link ${sightcheck_man_name})
  file(CREATE_LINK ${sightcheck_man_name} ${CMAKE_CURRENT_BINARY_DIR}/${sightcheck_man_link}
    SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${sightcheck_man_link}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# bash-completion loads a completion by the command's name.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/sightcheck.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME sightcheck)
# zsh and fish read the completions of packaged commands from their vendor folders.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/_sightcheck
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/sightcheck.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The licence in the machine-readable form Debian reads, and the package's changelog, which also
# gives the Debian revision of the package's version.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(sightcheck_changelog_source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${sightcheck_changelog_source} sightcheck_changelog_top LIMIT_COUNT 1)
if(sightcheck_changelog_top MATCHES "^sightcheck \\(([^)-]+)-([^)]+)\\)")
  set(sightcheck_changelog_version ${CMAKE_MATCH_1})
  set(sightcheck_debian_revision ${CMAKE_MATCH_2})
else()
  set(sightcheck_changelog_version "")
  set(sightcheck_debian_revision 1)
endif()
if(NOT sightcheck_changelog_version STREQUAL PROJECT_VERSION)
  message(WARNING "packaging/changelog starts with '${sightcheck_changelog_top}', "
    "not with version ${PROJECT_VERSION}-N")
endif()
if(SIGHTCHECK_GZIP)
  set(sightcheck_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${sightcheck_changelog}
    COMMAND ${SIGHTCHECK_GZIP} -9 -n -c ${sightcheck_changelog_source} > ${sightcheck_changelog}
    DEPENDS ${sightcheck_changelog_source}
    COMMENT "Compressing the package changelog")
  add_custom_target(sightcheck_changelog ALL DEPENDS ${sightcheck_changelog})
  install(FILES ${sightcheck_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${sightcheck_changelog_source} DESTINATION ${CMAKE_INSTALL_DOCDIR}
    RENAME changelog.Debian)
endif()

set(SIGHTCHECK_MAINTAINER "sightcheck developers <sightcheck@example.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sightcheck)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${sightcheck_debian_revision})
set(CPACK_PACKAGE_CONTACT ${SIGHTCHECK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "review many git working copies in one pass")
set(CPACK_PACKAGE_DESCRIPTION [[sightcheck looks at every git repository under the directories listed in
an environment variable (CDPATH by default), fetches from each remote, and
finds the ones that are behind or ahead of origin/master, hold uncommitted
changes, received new content or fail a git command. It opens a graphical git
client on each of them in turn and finally writes a dated review log entry of
the fetched changes, to standard output or appended to a Markdown journal.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SIGHTCHECK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION vcs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS git)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gitg, git-cola, gitk, tig, xterm | x-terminal-emulator")
# The C and C++ runtime dependencies come from dpkg-shlibdeps, which cpack looks for when it runs;
# packaging fails without it (cmake/CPackProject.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackProject.cmake)
include(CPack)
