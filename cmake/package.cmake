# make deb: a Debian package of the program (CPack's DEB generator). Configure
# with -DUPDATER_DEBIAN_LAYOUT=ON -DCMAKE_INSTALL_PREFIX=/usr, build, run cpack.
set(UPDATER_PACKAGE_NAME orx-updater)
# The package carries the program's own version.
set(UPDATER_PACKAGE_VERSION ${PROJECT_VERSION})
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
    # The Debian packages whose static archives the program links: libsodium,
    # json-c, the C library, and the C++ and GCC runtimes (a static program
    # carries them all). Their notices go into the copyright file, their
    # source versions into Built-Using (packaging/finish-deb.sh adds it).
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.a
                    OUTPUT_VARIABLE libcArchive OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                    OUTPUT_VARIABLE libstdcxxArchive OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_eh.a
                    OUTPUT_VARIABLE libgccArchive OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(linkedPackages "")
    set(builtUsing "")
    foreach(archive ${SODIUM_ARCHIVE} ${JSONC_ARCHIVE} ${libcArchive} ${libstdcxxArchive}
                    ${libgccArchive})
        file(REAL_PATH ${archive} archive)
        execute_process(COMMAND dpkg-query -S ${archive} OUTPUT_VARIABLE owner
                        RESULT_VARIABLE status ERROR_QUIET)
        if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:,]+)")
            message(FATAL_ERROR "no Debian package owns ${archive}")
        endif()
        set(package ${CMAKE_MATCH_1})
        execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" ${package}
                        OUTPUT_VARIABLE source)
        list(APPEND linkedPackages ${package})
        list(APPEND builtUsing "${source}")
    endforeach()
    list(REMOVE_DUPLICATES builtUsing)
    list(JOIN builtUsing ", " builtUsing)
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/built-using "${builtUsing}\n")
    set(copyright ${CMAKE_BINARY_DIR}/packaging/copyright)
    list(JOIN linkedPackages "," linkedList)
    add_custom_command(OUTPUT ${copyright}
                       COMMAND ${CMAKE_COMMAND} -DOUTPUT=${copyright}
                               -DHEADER=${CMAKE_SOURCE_DIR}/packaging/copyright
                               -DPACKAGES=${linkedList}
                               -P ${CMAKE_SOURCE_DIR}/cmake/linked_notices.cmake
                       DEPENDS ${CMAKE_SOURCE_DIR}/packaging/copyright
                               ${CMAKE_SOURCE_DIR}/cmake/linked_notices.cmake)
    add_custom_target(package_copyright ALL DEPENDS ${copyright})
    install(FILES ${copyright} ${changelog} ${CMAKE_SOURCE_DIR}/docs/status-protocol.md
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
