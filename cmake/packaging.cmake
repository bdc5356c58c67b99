# The Debian package of wattlark, made with CPack's DEB generator from this build tree
# (./scripts/package makes it for amd64 and armhf):
#   /usr/bin/wattlark                        stripped
#   /lib/systemd/system/wattlark.service     locked-down service, enabled on installation
#   /lib/modules-load.d/wattlark.conf        the USB serial drivers, loaded before the service
#   /etc/wattlark/wattlark.conf              conffile: every program flag with its default
#   /usr/share/man/man1/wattlark.1.gz
#   /usr/share/doc/wattlark/copyright        the legal notices, as `wattlark -legal` prints them,
#                                            common licences by reference
#   /usr/share/doc/wattlark/changelog.gz
#   /usr/share/lintian/overrides/wattlark   what lintian flags by design, with the reasons
# Maintainer scripts (packaging/debian) refuse a processor older than ARMv7 before anything is
# unpacked, create the system user and enable the service without starting it: it needs its
# broker configured first.

set(WATTLARK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(wattlark_default_maintainer "Tavrin <tavrin@users.noreply.github.com>")
set(WATTLARK_PACKAGE_MAINTAINER "${wattlark_default_maintainer}" CACHE STRING
    "Maintainer field of the Debian package: name <address>")
# Debian wants an address in the field and in the changelog's trailer; a build tree
# configured when the default had none gets the new default.
if(NOT WATTLARK_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<> ]+>$")
  message(WARNING "WATTLARK_PACKAGE_MAINTAINER \"${WATTLARK_PACKAGE_MAINTAINER}\" is not "
                  "\"name <address>\": using \"${wattlark_default_maintainer}\"")
  set_property(CACHE WATTLARK_PACKAGE_MAINTAINER PROPERTY VALUE "${wattlark_default_maintainer}")
endif()

# Debian's name for the target architecture: the toolchain file says it for a cross build.
if(NOT WATTLARK_DEB_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE WATTLARK_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()

# Fully read-only after relocation in every build, not only with Debian's hardening flags.
target_link_options(wattlark PRIVATE LINKER:-z,relro LINKER:-z,now)
install(TARGETS wattlark RUNTIME DESTINATION bin)
# CPack strips as plain `strip` does; the compiler's identification strings go too, as
# Debian's own packages drop them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/wattlark\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")
install(FILES ${WATTLARK_PACKAGING_DIR}/wattlark.service DESTINATION /lib/systemd/system)
install(FILES ${WATTLARK_PACKAGING_DIR}/wattlark-modules.conf DESTINATION /lib/modules-load.d
        RENAME wattlark.conf)
# Readable by root only until the installation hands it to the wattlark group: the broker
# URL in it may carry a password.
install(FILES ${WATTLARK_PACKAGING_DIR}/wattlark.conf DESTINATION /etc/wattlark
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

# Debian compresses manual pages with gzip -9n: no name or time stamp, so the bytes repeat.
set(WATTLARK_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/packaging/wattlark.1.gz)
add_custom_command(
  OUTPUT ${WATTLARK_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${WATTLARK_PACKAGING_DIR}/wattlark.1 > ${WATTLARK_MAN_PAGE}
  DEPENDS ${WATTLARK_PACKAGING_DIR}/wattlark.1
  COMMENT "Compressing the manual page"
  VERBATIM)
# The Debian changelog that every package carries; a native package names it changelog.gz.
configure_file(${WATTLARK_PACKAGING_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
               @ONLY)
set(WATTLARK_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${WATTLARK_CHANGELOG}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog > ${WATTLARK_CHANGELOG}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(wattlark_package_docs ALL DEPENDS ${WATTLARK_MAN_PAGE} ${WATTLARK_CHANGELOG})
install(FILES ${WATTLARK_MAN_PAGE} DESTINATION share/man/man1)
install(FILES ${WATTLARK_CHANGELOG} DESTINATION share/doc/wattlark)
# What lintian reports of the package and is so by design, each with its reason.
install(FILES ${WATTLARK_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME wattlark)

# The copyright file is made when the package is assembled, from whatever legal-notices/
# holds then; a build without notices still builds, only packaging it fails.
install(CODE "
  set(WATTLARK_LEGAL_NOTICES_DIR \"${PROJECT_SOURCE_DIR}/legal-notices\")
  set(WATTLARK_COPYRIGHT_FILE
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/wattlark/copyright\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/legal_notices_copyright.cmake\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wattlark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tavrin)
set(CPACK_PACKAGE_CONTACT "${WATTLARK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Linky electricity meter tele-information to MQTT for Home Assistant")
# The body under the summary line; CPack indents it as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "wattlark reads the tele-information output (TIC, historic mode) of a French
Linky electricity meter from a serial line, checks every data set, and keeps
the energy index (BASE), the current (IINST) and the apparent power (PAPP)
current on an MQTT v5 broker as retained messages, with Home Assistant device
discovery and an availability topic.

The package runs it as a locked-down systemd service: set the broker in
/etc/wattlark/wattlark.conf, then enable and start wattlark.service.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WATTLARK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${WATTLARK_SUPPORT_URL}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${WATTLARK_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# dpkg-shlibdeps adds the libraries the binary links (libc6, libstdc++6, libssl3, Boost.URL).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the system user, deb-systemd-helper's was-enabled/update-state for the unit.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${WATTLARK_PACKAGING_DIR}/debian/conffiles
    ${WATTLARK_PACKAGING_DIR}/debian/preinst
    ${WATTLARK_PACKAGING_DIR}/debian/postinst
    ${WATTLARK_PACKAGING_DIR}/debian/prerm
    ${WATTLARK_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
# /etc and /lib/systemd are absolute destinations: stage them under DESTDIR, not the host.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)

if(WATTLARK_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${PROJECT_BINARY_DIR}/tests/packaging)
endif()
