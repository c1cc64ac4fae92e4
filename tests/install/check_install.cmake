# cmake --install of the build in BUILD_DIR gives exactly the program and its
# manual page, under a prefix and under DESTDIR with a prefix.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=<scratch dir> -P check_install.cmake
set(expected "sbin/updater;share/man/man8/updater.8")

# Installs with the given DESTDIR (empty for none) and prefix; fails unless the
# scratch directory PREFIX then holds exactly the expected files below
# DESTDIR and prefix.
function(check_install destdir prefix)
    file(REMOVE_RECURSE ${PREFIX})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
                            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
    endif()
    file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
    list(SORT installed)
    set(want "")
    foreach(file ${expected})
        file(RELATIVE_PATH below ${PREFIX} ${destdir}${prefix}/${file})
        list(APPEND want ${below})
    endforeach()
    if(NOT installed STREQUAL want)
        message(FATAL_ERROR "DESTDIR='${destdir}' prefix ${prefix}: installed [${installed}], "
                            "expected [${want}]")
    endif()
    execute_process(COMMAND test -x ${destdir}${prefix}/sbin/updater RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${destdir}${prefix}/sbin/updater is not executable")
    endif()
endfunction()

check_install("" ${PREFIX})
check_install(${PREFIX} /usr)
