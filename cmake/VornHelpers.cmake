# vorn_add_test_suites(<tests-folder> <link-targets...>)
# Builds one test program per sub-folder of <tests-folder> (and one for the files
# directly in it), each from every *.cpp below that folder, so that a new test file
# needs no CMake edit. The folder "support" is the shared helper library, not a suite.
function(vorn_add_test_suites dir prefix)
    set(links ${ARGN})
    file(GLOB root_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(root_sources)
        _vorn_test_program(${prefix}Core "${root_sources}" "${links}")
    endif()
    file(GLOB children RELATIVE ${dir} ${dir}/*)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${dir}/${child} AND NOT child STREQUAL "support" AND NOT child STREQUAL "fixtures")
            file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/${child}/*.cpp)
            if(sources)
                _vorn_test_program(${prefix}${child} "${sources}" "${links}")
            endif()
        endif()
    endforeach()
endfunction()

function(_vorn_test_program name sources links)
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${links} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
