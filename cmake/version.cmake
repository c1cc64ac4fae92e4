# The program's version: the project version and the commit the sources come
# from, in a header generated at every build (rewritten only when it changes,
# so an unchanged tree rebuilds nothing and two builds give the same bytes).
set(UPDATER_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
set(UPDATER_VERSION_HEADER ${UPDATER_VERSION_DIR}/updater/build_version.h)
add_custom_target(build_version
                  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                          -DOUTPUT=${UPDATER_VERSION_HEADER} -DVERSION=${PROJECT_VERSION}
                          -P ${CMAKE_SOURCE_DIR}/cmake/write_build_version.cmake
                  BYPRODUCTS ${UPDATER_VERSION_HEADER}
                  VERBATIM)
