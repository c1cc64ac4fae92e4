# Read by cpack: declares ICU when the program opens it by name at run time
# instead of linking it (the dependency scan sees only linked libraries).
if(CPACK_GENERATOR STREQUAL "DEB" AND EXISTS "${CPACK_UPDATER_BINARY}")
    file(STRINGS "${CPACK_UPDATER_BINARY}" icuNames REGEX "libicuuc\\.so")
    execute_process(COMMAND readelf -d "${CPACK_UPDATER_BINARY}" OUTPUT_VARIABLE dynamic)
    if(icuNames AND NOT dynamic MATCHES "NEEDED[^\n]*libicuuc\\.so")
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_UPDATER_ICU_DEPENDS}")
    endif()
endif()
