# Read by cpack: declares ICU when the program opens it by name at run time
# instead of linking it (the dependency scan sees only linked libraries). A
# static program (one without a program interpreter) never opens it.
if(CPACK_GENERATOR STREQUAL "DEB" AND EXISTS "${CPACK_UPDATER_BINARY}")
    file(STRINGS "${CPACK_UPDATER_BINARY}" icuNames REGEX "libicuuc\\.so")
    execute_process(COMMAND readelf -d "${CPACK_UPDATER_BINARY}" OUTPUT_VARIABLE dynamic)
    execute_process(COMMAND readelf -l "${CPACK_UPDATER_BINARY}" OUTPUT_VARIABLE segments)
    if(icuNames AND segments MATCHES "INTERP" AND NOT dynamic MATCHES "NEEDED[^\n]*libicuuc\\.so")
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_UPDATER_ICU_DEPENDS}")
    endif()
endif()
