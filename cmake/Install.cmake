# What `cmake --install` puts where (component "service"; the default prefix is /usr/local):
#   <prefix>/bin/vexa-proxy, <prefix>/bin/vexa-ctl    the service and its operator's client
#   <prefix>/lib/libmayday.so                         the crash-report library the service loads
#   <prefix>/share/doc/vexa-proxy/                    README.md, configuration.md, the examples
#   <prefix>/lib/systemd/system/vexa-proxy.service    the unit, naming the installed paths
# The programs find libmayday.so through a RUNPATH relative to themselves ($ORIGIN/../lib), so a
# tree installed under DESTDIR or another prefix runs as it lies.
include(GNUInstallDirs)

set(VEXA_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix (systemd reads /usr/local/lib/systemd/system and /lib/systemd/system)")
set(VEXA_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vexa-proxy")

file(RELATIVE_PATH _vexa_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(vexa-proxy vexa-ctl PROPERTIES INSTALL_RPATH "$ORIGIN/${_vexa_bin_to_lib}")
install(TARGETS vexa-proxy vexa-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
install(TARGETS mayday LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT service)

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/configuration.md
        DESTINATION ${VEXA_DOCDIR} COMPONENT service)
install(FILES ${CMAKE_SOURCE_DIR}/examples/production.json ${CMAKE_SOURCE_DIR}/examples/agent-config.json
              ${CMAKE_SOURCE_DIR}/examples/demo.json ${CMAKE_SOURCE_DIR}/examples/prometheus.yml
        DESTINATION ${VEXA_DOCDIR}/examples COMPONENT service)
# The scale-out recipes keep their scripts executable.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/scale-out DESTINATION ${VEXA_DOCDIR}/examples
        USE_SOURCE_PERMISSIONS COMPONENT service)

# The example unit names the default prefix's paths; the installed one names this prefix's.
file(READ ${CMAKE_SOURCE_DIR}/examples/systemd/vexa-proxy.service _vexa_unit)
string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/" _vexa_unit "${_vexa_unit}")
string(REPLACE "/usr/local/share/doc/vexa-proxy/" "${CMAKE_INSTALL_PREFIX}/${VEXA_DOCDIR}/"
       _vexa_unit "${_vexa_unit}")
file(WRITE ${CMAKE_BINARY_DIR}/vexa-proxy.service "${_vexa_unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/examples/systemd/vexa-proxy.service)
install(FILES ${CMAKE_BINARY_DIR}/vexa-proxy.service DESTINATION ${VEXA_SYSTEMD_UNITDIR}
        COMPONENT service)
