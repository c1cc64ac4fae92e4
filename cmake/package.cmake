# make deb: a Debian package of the program (CPack's DEB generator). Configure
# with -DUPDATER_DEBIAN_LAYOUT=ON -DCMAKE_INSTALL_PREFIX=/usr, build, run cpack.
set(UPDATER_PACKAGE_NAME orx-updater)
set(UPDATER_PACKAGE_VERSION 1.0.0)
set(UPDATER_PACKAGE_MAINTAINER "ORX updater maintainers <updater@orx.example>")
set(UPDATER_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${UPDATER_PACKAGE_NAME})

if(UPDATER_DEBIAN_LAYOUT)
    # Debian wants the changelog compressed as well (-n: same bytes every build).
    set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
    add_custom_command(OUTPUT ${changelog}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
                       COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog}
                       DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
    add_custom_target(package_docs ALL DEPENDS ${changelog})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${changelog}
            DESTINATION ${UPDATER_PACKAGE_DOC_DIR})
    if(UPDATER_STATIC)
        install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
                DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
                RENAME ${UPDATER_PACKAGE_NAME})
    endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${UPDATER_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${UPDATER_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${UPDATER_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ORX system updater")
set(CPACK_PACKAGE_DESCRIPTION
    "Applies a system update to an ORX device from an unpacked patch directory,\n"
    "and answers the checks asked before one: the full precheck, the pre- and\n"
    "post-update hooks, and single jobs such as flashing the BIOS.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies follow the libraries the program really links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A library the program opens itself at run time is invisible to the
# dependency scan: the project config script declares ICU explicitly then,
# at the version this build used. A static program never opens it, and
# depends on no package.
set(CPACK_UPDATER_BINARY ${CMAKE_BINARY_DIR}/bin/updater)
string(REGEX MATCH "^[0-9]+" icuMajor "${ICU_VERSION}")
set(CPACK_UPDATER_ICU_SONAME "libicuuc.so.${icuMajor}")
set(CPACK_UPDATER_ICU_DEPENDS "libicu${icuMajor} (>= ${ICU_VERSION})")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_config.cmake)
include(CPack)
