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
function(orx_tests name dir)
    file(GLOB host_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
    file(GLOB dev_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_devtest.cpp)
    if(host_sources)
        add_executable(${name}_test ${host_sources})
        target_link_libraries(${name}_test PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
        gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                             PROPERTIES ENVIRONMENT "ORX_BUILD_DIR=${CMAKE_BINARY_DIR}")
    endif()
    if(dev_sources)
        add_executable(${name}_devtest ${dev_sources})
        target_link_libraries(${name}_devtest PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
        add_test(NAME ${name}_devtest
                 COMMAND $<TARGET_FILE:orx-sim> run -- $<TARGET_FILE:${name}_devtest>)
        set_tests_properties(${name}_devtest PROPERTIES
                             ENVIRONMENT "ORX_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 600)
    endif()
endfunction()
