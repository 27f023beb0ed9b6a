# Linux install rules and the Debian package (cpack -G DEB): the binary, the
# systemd unit and its accounts' sysusers.d entry, the docs; the package's
# maintainer scripts make the accounts, /etc/pelmo and the mirror folder,
# enable nothing, restart a running service on upgrade and stop it on
# removal.

include(GNUInstallDirs)
# Relative to the prefix, where systemd looks for both under /usr and
# /usr/local.
set(PELMO_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where pelmo.service is installed")
set(PELMO_SYSUSERS_DIR lib/sysusers.d CACHE STRING "Where the pelmo account's sysusers.d entry is installed")

install(TARGETS pelmo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The unit names the binary where this install puts it (cpack installs
# with prefix /usr under DESTDIR).
install(CODE "
  set(dir \"${PELMO_SYSTEMD_UNIT_DIR}\")
  if(NOT IS_ABSOLUTE \"\${dir}\")
    set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
  endif()
  file(READ \"${CMAKE_SOURCE_DIR}/dist/pelmo.service\" unit)
  string(REPLACE \"=/usr/bin/pelmo\" \"=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pelmo\" unit \"\${unit}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${dir}/pelmo.service\")
  file(WRITE \"\$ENV{DESTDIR}\${dir}/pelmo.service\" \"\${unit}\")
")
install(FILES ${CMAKE_SOURCE_DIR}/dist/pelmo.sysusers DESTINATION ${PELMO_SYSUSERS_DIR} RENAME pelmo.conf)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/dist/deb/README.Debian
        ${CMAKE_SOURCE_DIR}/dist/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's own revision: the program stays 1.0.0, its packaging moved
# on (an upgrade from the package 1.0.0 moves its files).
set(PELMO_DEB_RELEASE 2)
set(PELMO_DEB_VERSION ${PROJECT_VERSION}-${PELMO_DEB_RELEASE})

# Debian wants the changelog and the manual page compressed, reproducibly.
set(pelmo_changelog ${CMAKE_BINARY_DIR}/deb/changelog)
configure_file(${CMAKE_SOURCE_DIR}/dist/deb/changelog.in ${pelmo_changelog} @ONLY)
find_program(PELMO_GZIP gzip)
if(PELMO_GZIP)
  add_custom_command(OUTPUT ${pelmo_changelog}.gz ${CMAKE_BINARY_DIR}/deb/pelmo.8.gz
    COMMAND ${PELMO_GZIP} -9nkf ${pelmo_changelog}
    COMMAND ${PELMO_GZIP} -9nc ${CMAKE_SOURCE_DIR}/dist/pelmo.8 > ${CMAKE_BINARY_DIR}/deb/pelmo.8.gz
    DEPENDS ${pelmo_changelog} ${CMAKE_SOURCE_DIR}/dist/pelmo.8
    VERBATIM)
  add_custom_target(deb_docs ALL DEPENDS ${pelmo_changelog}.gz ${CMAKE_BINARY_DIR}/deb/pelmo.8.gz)
  # With a revision the package is not a native one: its changelog is the
  # Debian one.
  install(FILES ${pelmo_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog.Debian.gz)
  install(FILES ${CMAKE_BINARY_DIR}/deb/pelmo.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PELMO_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT "pelmo developers <pelmo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps local folders in step with folders on SFTP servers")
# CPack puts the summary first and turns the empty line into " .".
set(CPACK_PACKAGE_DESCRIPTION "pelmo is an unattended program that mirrors folders of SFTP servers into
local folders: each task of its task file connects with a password, checks
the server's host key, downloads every file that is missing locally or
whose size differs, optionally unpacks .gz files, and runs again after its
interval, for as long as pelmo runs.

The package installs a hardened systemd unit, the system account pelmo and
the group pelmo-mirror for the mirrored files; the service is not enabled.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://pelmo.example.org)
# The libraries' packages from dpkg-shlibdeps; adduser for the maintainer
# script where systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/deb/postinst ${CMAKE_SOURCE_DIR}/dist/deb/prerm
    ${CMAKE_SOURCE_DIR}/dist/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
