# The installed layout and the Debian package (scripts/package.sh runs CPack on a Release tree):
#   <prefix>/bin/halvesta                 starts the desktop application, or the browser mode
#                                         without a display (src/app/halvesta.sh)
#   <prefix>/lib/halvesta/                the application, the harness and the decoder helper
#   <prefix>/share/halvesta/demo/         the demo project's photographs
#   <prefix>/share/applications/, share/icons/hicolor/, share/metainfo/, share/man/man1/ and
#   share/doc/halvesta/                   the menu entry with its halvesta: link handler, the icon,
#                                         the AppStream metadata, the manual page, copyright and changelog
set(HALVESTA_APP_DIR "${PROJECT_SOURCE_DIR}/src/app")
set(HALVESTA_APP_ID app.corvalen.halvesta.studio)
set(HALVESTA_MAINTAINER "The Halvesta developers <developers@halvesta.app>")
install(PROGRAMS "${HALVESTA_APP_DIR}/halvesta.sh" DESTINATION bin RENAME halvesta)
install(FILES "${HALVESTA_APP_DIR}/${HALVESTA_APP_ID}.desktop" DESTINATION share/applications)
install(FILES "${HALVESTA_APP_DIR}/halvesta.svg" DESTINATION share/icons/hicolor/scalable/apps)
# The release's time: noon UTC of the declared day, as the changelog writes it (RFC 2822) and as
# the time of every file in the package (SOURCE_DATE_EPOCH, which scripts/package.sh reads from
# package/source-date-epoch).
execute_process(COMMAND date -u -R -d "${HALVESTA_RELEASE_DATE} 12:00:00 UTC" OUTPUT_VARIABLE HALVESTA_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u +%s -d "${HALVESTA_RELEASE_DATE} 12:00:00 UTC" OUTPUT_VARIABLE HALVESTA_SOURCE_DATE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${PROJECT_BINARY_DIR}/package/source-date-epoch" "${HALVESTA_SOURCE_DATE_EPOCH}\n")
# Debian's documentation files: compressed without names or times, so the same tree gives the
# same bytes.
configure_file("${HALVESTA_APP_DIR}/changelog.in" "${PROJECT_BINARY_DIR}/package/changelog" @ONLY)
# An AppStream release per changelog entry, newest first, each with its entry's version and date.
file(STRINGS "${PROJECT_BINARY_DIR}/package/changelog" changelog_marks REGEX "^(halvesta \\(| -- )")
set(HALVESTA_APPSTREAM_RELEASES "")
foreach(mark IN LISTS changelog_marks)
  if(mark MATCHES "^halvesta \\(([^)]+)\\)" AND NOT DEFINED release_version)
    set(release_version "${CMAKE_MATCH_1}")
  elseif(mark MATCHES "^ -- .*>  (.+)$" AND DEFINED release_version)
    execute_process(COMMAND date -u +%F -d "${CMAKE_MATCH_1}" OUTPUT_VARIABLE release_date
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND HALVESTA_APPSTREAM_RELEASES "    <release version=\"${release_version}\" date=\"${release_date}\"/>\n")
    unset(release_version)
  else()
    message(FATAL_ERROR "src/app/changelog.in: an entry without its version or its signature line: ${mark}")
  endif()
endforeach()
if(DEFINED release_version)
  message(FATAL_ERROR "src/app/changelog.in: the entry of ${release_version} has no signature line")
endif()
configure_file("${HALVESTA_APP_DIR}/${HALVESTA_APP_ID}.metainfo.xml" "${PROJECT_BINARY_DIR}/package/${HALVESTA_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/${HALVESTA_APP_ID}.metainfo.xml" DESTINATION share/metainfo)
foreach(doc changelog halvesta.1)
  set(plain "${PROJECT_BINARY_DIR}/package/${doc}")
  if(doc STREQUAL "halvesta.1")
    set(plain "${HALVESTA_APP_DIR}/halvesta.1")
  endif()
  execute_process(COMMAND gzip -9nc "${plain}" OUTPUT_FILE "${PROJECT_BINARY_DIR}/package/${doc}.gz" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${HALVESTA_APP_DIR}/halvesta.1")
install(FILES "${PROJECT_BINARY_DIR}/package/halvesta.1.gz" DESTINATION share/man/man1)
install(FILES "${HALVESTA_APP_DIR}/copyright" "${PROJECT_BINARY_DIR}/package/changelog.gz" DESTINATION share/doc/halvesta)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvesta)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${HALVESTA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local-first editing workbench for photographers")
# The extended description below the summary; CPack indents it and marks the empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Projects of photos kept on the photographer's own machine: culling and
rating, sequences, canvas boards, publications and an AI assistant, in one
desktop program with a native core and an embedded web interface.

Without a display the program serves the same interface on the loopback
interface and prints the address to open in a browser.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages computed from the binaries (dpkg-shlibdeps); the start script is bash's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Sign-in and saved keys live in the keyring: a Secret Service provider.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
