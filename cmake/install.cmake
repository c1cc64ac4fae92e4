# Install layout: the program in sbin, its manual page in section 8. Nothing
# of the simulator, the tests or the benchmarks is installed.
include(GNUInstallDirs)

option(UPDATER_DEBIAN_LAYOUT
       "Install as the Debian package lays out: compressed manual page, copyright, changelog" OFF)

set(UPDATER_MANPAGE_SOURCE ${CMAKE_SOURCE_DIR}/docs/updater.8)
set(UPDATER_MANPAGE ${CMAKE_BINARY_DIR}/man/updater.8)
set(UPDATER_MANPAGE_GZ ${UPDATER_MANPAGE}.gz)

# The page is written in mdoc, which man(1) renders as it stands; the build
# copies it into the build tree and makes the compressed copy (-n: no name or
# time stamp, so the same page always gives the same bytes).
add_custom_command(OUTPUT ${UPDATER_MANPAGE} ${UPDATER_MANPAGE_GZ}
                   COMMAND ${CMAKE_COMMAND} -E copy ${UPDATER_MANPAGE_SOURCE} ${UPDATER_MANPAGE}
                   COMMAND gzip -9nf -k ${UPDATER_MANPAGE}
                   DEPENDS ${UPDATER_MANPAGE_SOURCE}
                   COMMENT "Manual page updater(8)")
add_custom_target(manpage ALL DEPENDS ${UPDATER_MANPAGE} ${UPDATER_MANPAGE_GZ})

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(UPDATER_DEBIAN_LAYOUT)
    install(FILES ${UPDATER_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
    install(FILES ${UPDATER_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()
