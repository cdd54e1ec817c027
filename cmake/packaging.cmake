# The Debian package of the agent: `cmake --build --preset <preset> --target package`
# makes rcagent_<version>_<arch>.deb in the build directory (amd64 from the default
# preset, arm64 from the cross preset). Files and maintainer scripts are in packaging/.
set(RCAGENT_PKG_SRC ${CMAKE_SOURCE_DIR}/packaging)
set(RCAGENT_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)

# Debian wants the changelog and the manual page compressed with gzip -9n.
configure_file(${RCAGENT_PKG_SRC}/debian/changelog.in ${RCAGENT_PKG_OUT}/changelog @ONLY)
configure_file(${RCAGENT_PKG_SRC}/rcagent.8 ${RCAGENT_PKG_OUT}/rcagent.8 @ONLY)
add_custom_command(
  OUTPUT ${RCAGENT_PKG_OUT}/changelog.gz ${RCAGENT_PKG_OUT}/rcagent.8.gz
  COMMAND gzip -9nkf ${RCAGENT_PKG_OUT}/changelog ${RCAGENT_PKG_OUT}/rcagent.8
  DEPENDS ${RCAGENT_PKG_OUT}/changelog ${RCAGENT_PKG_OUT}/rcagent.8
  COMMENT "Compressing the package's changelog and manual page")
add_custom_target(package_docs ALL DEPENDS ${RCAGENT_PKG_OUT}/changelog.gz ${RCAGENT_PKG_OUT}/rcagent.8.gz)

install(FILES ${RCAGENT_PKG_SRC}/rcagent.service DESTINATION /lib/systemd/system)
# The administrator's settings (a conffile that new versions leave alone) and the
# package's own values with the fleet's passwords (replaced on upgrade): root only.
install(FILES ${RCAGENT_PKG_SRC}/rcagent.conf DESTINATION /etc/rcagent
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${RCAGENT_PKG_SRC}/conf.d/50-fleet.conf DESTINATION lib/rcagent/rcagent.conf.d
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${RCAGENT_PKG_SRC}/debian/copyright ${RCAGENT_PKG_OUT}/changelog.gz
              ${RCAGENT_PKG_SRC}/rcagent.conf.example
        DESTINATION share/doc/rcagent)
install(FILES ${RCAGENT_PKG_OUT}/rcagent.8.gz DESTINATION share/man/man8)
# The settings file's mode 0600 is on purpose (it holds the fleet's passwords).
install(FILES ${RCAGENT_PKG_SRC}/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME rcagent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rcagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "rcagent developers <rcagent@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device agent for remote-controlled model vehicles")
set(CPACK_PACKAGE_DESCRIPTION "The agent on the vehicle's board: it takes commands from the phone app
and the cloud through MQTT brokers, drives motors, servos, lights and guns
through GPIO, PWM, serial and I2C, stops the vehicle by itself when commands
cease, and reports battery and board state. It runs as rcagent.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binary (dpkg-shlibdeps); these are the programs
# the agent runs or its maintainer scripts need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# curl makes the agent's HTTP(S) requests (src/platform/http.h).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, init-system-helpers (>= 1.54), curl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "network-manager, pulseaudio-utils, iputils-ping, wget")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium, xdotool, ffmpeg, p7zip-full, fswebcam, zbar-tools, tailscale")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${RCAGENT_PKG_SRC}/debian/postinst ${RCAGENT_PKG_SRC}/debian/prerm
    ${RCAGENT_PKG_SRC}/debian/postrm ${RCAGENT_PKG_SRC}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  # dpkg-shlibdeps looks the libraries up for the host architecture it is told:
  # the :arm64 packages installed here (scripts/setup).
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_arm64.cmake)
endif()
include(CPack)
