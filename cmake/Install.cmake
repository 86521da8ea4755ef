# What `cmake --install` lays out, and the Debian package CPack makes of it:
#   lib/kaldro-monitor/kaldro-monitor.app/   the companion's bundle, the LV2 bundle inside it
#   lib/lv2/kaldro-monitor.lv2               a link into the bundle, on LV2's search path
#   bin/                                     the listener, the panel, the relay, the demo's
#                                            player, and links to the companion and to the JACK
#                                            client (which lives in the bundle, as the LV2 one
#                                            does, so that it finds and starts its companion)
#   include/kaldro-monitor/, lib/*.a         the library (Monitor on Platform), with
#   lib/pkgconfig/kaldro-monitor.pc          its pkg-config file
include(GNUInstallDirs)

set(KALDRO_APP_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/kaldro-monitor/${KALDRO_APP_BUNDLE}")
set(KALDRO_LV2_INSTALL_DIR "${KALDRO_APP_INSTALL_DIR}/${KALDRO_APP_PLUGINS}/${KALDRO_LV2_BUNDLE}")

install(FILES "${KALDRO_APP_BUILD_DIR}/bundle.json" DESTINATION "${KALDRO_APP_INSTALL_DIR}" COMPONENT runtime)
install(TARGETS kaldro-companion RUNTIME DESTINATION "${KALDRO_APP_INSTALL_DIR}/Contents/MacOS" COMPONENT runtime)
if(KALDRO_WEB_BUILD_DIR)
  install(DIRECTORY "${KALDRO_WEB_BUILD_DIR}" DESTINATION "${KALDRO_APP_INSTALL_DIR}/Contents/Resources"
          COMPONENT runtime)
endif()
install(TARGETS kaldro-monitor-lv2 LIBRARY DESTINATION "${KALDRO_LV2_INSTALL_DIR}" COMPONENT runtime)
install(FILES "${KALDRO_LV2_BUILD_DIR}/manifest.ttl" "${KALDRO_LV2_BUILD_DIR}/kaldro-monitor.ttl"
        DESTINATION "${KALDRO_LV2_INSTALL_DIR}" COMPONENT runtime)
# Three levels inside the bundle, where the link looks for the companion from its plug-in.
set(KALDRO_JACK_INSTALL_DIR "${KALDRO_APP_INSTALL_DIR}/${KALDRO_APP_PLUGINS}/jack")
install(TARGETS kaldro-monitor-jack RUNTIME DESTINATION "${KALDRO_JACK_INSTALL_DIR}" COMPONENT runtime)
install(TARGETS kaldro-listen kaldro-panel kaldro-udp-relay kaldro-demo-player
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
install(FILES "${KALDRO_DEMO_LOOP}" DESTINATION "${CMAKE_INSTALL_DATADIR}/kaldro-monitor" COMPONENT runtime)

# Relative links, so that a staged install (DESTDIR, the package) points inside itself.
set(_lv2_link "${CMAKE_INSTALL_LIBDIR}/lv2/${KALDRO_LV2_BUNDLE}")
set(_companion_link "${CMAKE_INSTALL_BINDIR}/kaldro-companion")
set(_jack_link "${CMAKE_INSTALL_BINDIR}/kaldro-monitor-jack")
file(RELATIVE_PATH _lv2_target "/${CMAKE_INSTALL_LIBDIR}/lv2" "/${KALDRO_LV2_INSTALL_DIR}")
file(RELATIVE_PATH _companion_target "/${CMAKE_INSTALL_BINDIR}"
     "/${KALDRO_APP_INSTALL_DIR}/${KALDRO_APP_EXECUTABLE}")
file(RELATIVE_PATH _jack_target "/${CMAKE_INSTALL_BINDIR}"
     "/${KALDRO_JACK_INSTALL_DIR}/kaldro-monitor-jack")
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_root}/${CMAKE_INSTALL_LIBDIR}/lv2\" \"\${_root}/${CMAKE_INSTALL_BINDIR}\")
  file(REMOVE \"\${_root}/${_lv2_link}\" \"\${_root}/${_companion_link}\" \"\${_root}/${_jack_link}\")
  file(CREATE_LINK \"${_lv2_target}\" \"\${_root}/${_lv2_link}\" SYMBOLIC)
  file(CREATE_LINK \"${_companion_target}\" \"\${_root}/${_companion_link}\" SYMBOLIC)
  file(CREATE_LINK \"${_jack_target}\" \"\${_root}/${_jack_link}\" SYMBOLIC)
  message(STATUS \"Linked: \${_root}/${_lv2_link}, \${_root}/${_companion_link} and \${_root}/${_jack_link}\")
" COMPONENT runtime)

# A systemd user unit for a companion that runs for the whole session, whichever plug-in comes
# and goes (one a plug-in starts leaves after some minutes without an instance). Written at
# install time, so that it names the prefix it is installed under (the package's too).
install(CODE "
  set(_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/kaldro-companion.service\")
  file(WRITE \"\${_unit}\" \"[Unit]
Description=KALDRO Monitor companion: announces plug-ins to phones and carries out their commands
After=avahi-daemon.service

[Service]
ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kaldro-companion
Restart=on-failure

[Install]
WantedBy=default.target
\")
  message(STATUS \"Installing: \${_unit}\")
" COMPONENT runtime)

# Man pages for the programs, made from their --help by help2man; an example program of the
# library beside the README.
find_program(KALDRO_HELP2MAN help2man)
if(KALDRO_HELP2MAN)
  set(_man_pages)
  foreach(_program kaldro-monitor-jack kaldro-listen kaldro-panel kaldro-udp-relay kaldro-companion
                   kaldro-demo-player)
    set(_page "${CMAKE_BINARY_DIR}/man/${_program}.1")
    add_custom_command(OUTPUT "${_page}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND "${KALDRO_HELP2MAN}" --no-info --no-discard-stderr --section 1
              --name "part of KALDRO Monitor" --output "${_page}" "$<TARGET_FILE:${_program}>"
      DEPENDS ${_program}
      VERBATIM)
    list(APPEND _man_pages "${_page}")
  endforeach()
  add_custom_target(kaldro-man-pages ALL DEPENDS ${_man_pages})
  install(FILES ${_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT runtime)
else()
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/kaldro-monitor" COMPONENT runtime)
install(FILES "${PROJECT_SOURCE_DIR}/tests/install/tiny.cpp"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/kaldro-monitor/examples" COMPONENT dev)

# The library: headers as the sources include them ("Monitor/…", "Platform/…"), both archives,
# and a pkg-config file. The panel's toolkit (Platform/ui) is not part of it.
install(TARGETS kaldro_monitor kaldro_platform ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
# A stripped install (`--strip`, and the packages) keeps no debug information in the archives
# either: with it they are two thirds of the install. CPack stages each package under
# _CPack_Packages and strips it itself (below), so it does not ask for `--strip`.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP OR \"\$ENV{DESTDIR}\" MATCHES \"/_CPack_Packages/\")
    foreach(_archive libkaldro_monitor.a libkaldro_platform.a)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/\${_archive}\")
    endforeach()
  endif()
" COMPONENT dev)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/Monitor" "${PROJECT_SOURCE_DIR}/Platform"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kaldro-monitor"
        COMPONENT dev FILES_MATCHING PATTERN "*.h" PATTERN "ui" EXCLUDE)
install(FILES "${CMAKE_BINARY_DIR}/generated/KaldroBuildSettings.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kaldro-monitor" COMPONENT dev)
# Relative to where it lies, so that any prefix (or the package's) holds it.
file(RELATIVE_PATH KALDRO_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file("${PROJECT_SOURCE_DIR}/cmake/kaldro-monitor.pc.in" "${CMAKE_BINARY_DIR}/kaldro-monitor.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/kaldro-monitor.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
        COMPONENT dev)

# `cpack` in the build directory: two .deb packages, kaldro-monitor (the programs and plug-ins,
# with the library dependencies dpkg-shlibdeps works out) and kaldro-monitor-dev (the library),
# and kaldro-monitor-dbgsym beside them.
set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "kaldro-monitor")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "kaldro-monitor-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libssl-dev (>= 3), libutf8proc-dev, libavahi-client-dev, nlohmann-json3-dev, libasio-dev, libexpected-dev, pkg-config")
set(CPACK_PACKAGE_NAME "kaldro-monitor")
set(CPACK_PACKAGE_VERSION "${KALDRO_VERSION}")
set(CPACK_PACKAGE_CONTACT "KALDRO Monitor developers <dev@kaldro.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hear your mix on your phone: LV2 and JACK monitor plug-in")
set(CPACK_PACKAGE_DESCRIPTION
    "An audio effect for the stereo output that leaves the mix unchanged and streams it, \
authenticated and with lost packets resent, to paired phones on the local network; with its \
companion, a JACK client, a Linux listener and the protocol library.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "jackd2, avahi-daemon, fonts-noto-cjk")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "jalv, ardour")
# The programs' and plug-ins' debug information goes into kaldro-monitor-dbgsym (a .ddeb, under
# /usr/lib/debug/.build-id, as Debian's own): CPackDeb splits it off and strips what it packs,
# which it can only do with files that CPack has not stripped first.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
include(CPack)
