# Installing: `cmake --install` puts the binary in bin/, the systemd unit in lib/systemd/system/
# and the manual page in share/man/man8/ under the prefix (DESTDIR honoured), nothing else. The
# Debian package adds its documentation and the placeholder page in /usr/share/routegate/, which
# its postinst copies to /srv/routegate/static/ when that directory is missing or empty.

install(TARGETS routegate RUNTIME DESTINATION bin)

# The unit's ExecStart names the installed binary, so it is written at install time, when the
# prefix is known (`cmake --install --prefix` and CPack may change it after configuring).
install(CODE "set(routegate_unit_source \"${CMAKE_CURRENT_LIST_DIR}/routegate.service\")
set(routegate_unit_staged \"${PROJECT_BINARY_DIR}/install/routegate.service\")")
install(CODE [[
  file(READ "${routegate_unit_source}" unit)
  string(REGEX REPLACE "\nExecStart=[^\n]*" "\nExecStart=${CMAKE_INSTALL_PREFIX}/bin/routegate"
         unit "${unit}")
  file(WRITE "${routegate_unit_staged}" "${unit}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${routegate_unit_staged}")
]])

# The manual page, compressed (each component installs on its own, so each includes the helper).
set(routegate_gzipped "include(\"${CMAKE_CURRENT_LIST_DIR}/install_gzipped.cmake\")")
install(CODE "${routegate_gzipped}
routegate_install_gzipped(\"${CMAKE_CURRENT_LIST_DIR}/routegate.8\" routegate.8.gz share/man/man8
                          \"${PROJECT_BINARY_DIR}/install\")")

# Only in the package: a plain install leaves share/doc alone, and nothing goes to /srv at all.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/static/index.html DESTINATION share/routegate/static
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION share/doc/routegate COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME routegate COMPONENT debian EXCLUDE_FROM_ALL)
install(CODE "${routegate_gzipped}
routegate_install_gzipped(\"${CMAKE_CURRENT_LIST_DIR}/debian/changelog\" changelog.Debian.gz
                          share/doc/routegate \"${PROJECT_BINARY_DIR}/install\")"
        COMPONENT debian EXCLUDE_FROM_ALL)

# The package's version is the newest entry of its changelog: upstream version and Debian
# revision.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog routegate_changelog_top LIMIT_COUNT 1)
if(NOT routegate_changelog_top MATCHES "^routegate \\(([^-)]+)-([^)]+)\\)")
  message(FATAL_ERROR "dist/debian/changelog: the first line is not `routegate (VERSION-REVISION) ...`")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "dist/debian/changelog names version ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add an entry to the changelog for ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME routegate)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "front-end server and route relay for a Valhalla routing engine")
# Lines under 80 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "routegate serves a route planner's browser front-end from
/srv/routegate/static, relays its route requests to a Valhalla routing
engine and answers a health check at /healthz.")
set(CPACK_PACKAGE_CONTACT "routegate maintainers <maintainers@users.noreply.c-seed-c0ba9cd8.example>")
# The unit's ExecStart needs the real prefix at install time.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};routegate;ALL;/"
                                 "${PROJECT_BINARY_DIR};routegate;debian;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # routegate_<version>-<revision>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# media-types gives /etc/mime.types, the content-type table of the static files.
set(CPACK_DEBIAN_PACKAGE_DEPENDS media-types)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates) # for an https VALHALLA_URL
# No conffiles: the page in /srv belongs to the operator once it is there.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/preinst ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
