# orx_library(NAME DIR DEPS...): a static library of every .cpp file in DIR
# (main.cpp excluded), with the repository root on the include path.
function(orx_library name dir)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${ARGN})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARGN})
    endif()
endfunction()

# orx_tests(NAME DIR LIBS...): every DIR/*_test.cpp becomes one GoogleTest
# binary run on the host (no fixed system path may be touched there); every
# DIR/*_devtest.cpp becomes a binary that CTest runs whole inside a throwaway
# simulated device, where the fixed paths of the product are free to use.
# Labels: "host" or "device" and the module's name (ctest -L core); the tests
# of tests/e2e (host programs that drive the real updater in devices) "e2e".
function(orx_tests name dir)
    if(name STREQUAL "e2e")
        set(host_labels e2e)
    else()
        set(host_labels "host;${name}")
    endif()
    file(GLOB host_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
    file(GLOB dev_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_devtest.cpp)
    if(host_sources)
        add_executable(${name}_test ${host_sources})
        target_link_libraries(${name}_test PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
        gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                             PROPERTIES ENVIRONMENT "ORX_BUILD_DIR=${CMAKE_BINARY_DIR}")
        # Discovered tests take no list-valued property, so their labels are
        # set by a file that ctest reads after the list of discovered tests.
        set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_labels.cmake)
        file(WRITE ${labels_file}
             "if(${name}_test_TESTS)\n"
             "    set_tests_properties(\${${name}_test_TESTS} PROPERTIES LABELS \"${host_labels}\")\n"
             "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
    if(dev_sources)
        add_executable(${name}_devtest ${dev_sources} ${CMAKE_SOURCE_DIR}/tests/devtest_guard.cpp)
        target_link_libraries(${name}_devtest PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
        add_test(NAME ${name}_devtest
                 COMMAND $<TARGET_FILE:orx-sim> run -- $<TARGET_FILE:${name}_devtest>)
        set_tests_properties(${name}_devtest PROPERTIES
                             ENVIRONMENT "ORX_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600
                             LABELS "device;${name}")
    endif()
endfunction()
