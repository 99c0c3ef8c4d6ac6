# Installing: `cmake --install` puts the binary in bin/ and the systemd unit in
# lib/systemd/system/ under the prefix (DESTDIR honoured), nothing else. The Debian package adds
# /srv/routegate/static/ with a placeholder page.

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

# Only in the package: a plain install leaves /srv alone.
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/static/ DESTINATION /srv/routegate/static
        COMPONENT site EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME routegate)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "front-end server and route relay for a Valhalla routing engine")
set(CPACK_PACKAGE_DESCRIPTION
    "routegate serves a route planner's browser front-end from /srv/routegate/static, relays its
route requests to a Valhalla routing engine and answers a health check at /healthz.")
set(CPACK_PACKAGE_CONTACT "routegate maintainers <root@localhost>")
# Absolute destinations (/srv) and the unit's ExecStart need the real prefix at install time.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};routegate;ALL;/"
                                 "${PROJECT_BINARY_DIR};routegate;site;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # routegate_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# media-types gives /etc/mime.types, the content-type table of the static files.
set(CPACK_DEBIAN_PACKAGE_DEPENDS media-types)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates) # for an https VALHALLA_URL
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
