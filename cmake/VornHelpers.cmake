# vorn_add_test_suites(<tests-folder> <link-targets...>)
# Builds one test program per sub-folder of <tests-folder> (and one for the files
# directly in it), each from every *.cpp below that folder, so that a new test file
# needs no CMake edit. The folder "support" is the shared helper library, not a suite.
# VORN_TEST_PROPERTIES_<program>, set by the caller, holds further test properties for every test
# of that program (a fixture it needs, its environment).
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

# One precompiled header (GoogleTest and common standard headers) serves every test program. Its
# owner is a target of its own, compiled with the flags of a test program but without the test
# programs' definitions: those hold the paths of the tree, and a header built with them would not
# match a test of another clone served from the compiler cache. A test program whose flags
# differed would get a -Winvalid-pch warning and compile without it, never wrongly.
function(_vorn_test_precompiled_header)
    if(TARGET VornTestPrecompiled)
        return()
    endif()
    set(source ${CMAKE_BINARY_DIR}/test-precompiled/VornTestPrecompiled.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Only carries the test programs' precompiled header.\n")
    add_library(VornTestPrecompiled OBJECT ${source})
    target_link_libraries(VornTestPrecompiled PRIVATE GTest::gtest)
    # The test programs are position-independent executables.
    set_target_properties(VornTestPrecompiled PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(VornTestPrecompiled PRIVATE -fPIE ${VORN_TEST_WARNING_OPTIONS})
    target_precompile_headers(VornTestPrecompiled PRIVATE
        ${PROJECT_SOURCE_DIR}/libs/cpp/vorn-library/tests/support/TestPrecompiled.h)
endfunction()

# In optimised builds g++ 12 takes the inlined copy of a short std::string built with operator+ (or
# inserted into a vector) for one past its small buffer (-Warray-bounds, -Wstringop-overflow,
# -Wstringop-overread; its bug 105651): the tests build many such strings.
set(VORN_TEST_WARNING_OPTIONS
    $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)

function(_vorn_test_program name sources links)
    _vorn_test_precompiled_header()
    add_executable(${name} ${sources})
    # Test programs keep no version note: the application tests check the identity without one.
    set_target_properties(${name} PROPERTIES VORN_VERSION_NOTE OFF)
    target_link_libraries(${name} PRIVATE ${links} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name} REUSE_FROM VornTestPrecompiled)
    target_compile_options(${name} PRIVATE ${VORN_TEST_WARNING_OPTIONS})
    # Every test program (listing included) runs in a private network namespace holding only the
    # loopback interface: a test that tried to reach another host or the resolver cannot
    # (bin/vorn_private_network, from tests/fixtures/private_network.cpp).
    set_target_properties(${name} PROPERTIES
        CROSSCOMPILING_EMULATOR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/vorn_private_network)
    add_dependencies(${name} vorn_private_network)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 LABELS ${name} ${VORN_TEST_PROPERTIES_${name}})
endfunction()

# vorn_add_version_note(<target> [<description>])
# Embeds the version note (section ".note.vorn.version", owner "VORN", type 1) that stands in
# for a version resource: a NUL-terminated JSON text with the project's version, the target's
# output name (or the given description) as FileDescription and "VORN" as CompanyName. Every executable and shared object
# of the build gets it at the end of configuration; a target opts out with the property
# VORN_VERSION_NOTE set to OFF. A note in the target's own sources comes first and wins.
function(vorn_add_version_note target)
    get_target_property(done ${target} _VORN_VERSION_NOTE_ADDED)
    if(done)
        return()
    endif()
    set(tweak "${PROJECT_VERSION_TWEAK}")
    if(tweak STREQUAL "")
        set(tweak 0)
    endif()
    set(version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${tweak}")
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    if(ARGC GREATER 1)
        set(name "${ARGV1}")
    endif()
    set(json "{\\\"ProductVersion\\\":\\\"${version}\\\",\\\"FileVersion\\\":\\\"${version}\\\",\\\"FileDescription\\\":\\\"${name}\\\",\\\"CompanyName\\\":\\\"VORN\\\"}")
    set(source ${CMAKE_BINARY_DIR}/version-notes/${target}.c)
    file(CONFIGURE OUTPUT ${source} CONTENT
"/* Generated by the build: the version note of ${name}. */
#define VORN_NOTE_JSON \"${json}\"
struct vorn_version_note {
    unsigned int nameSize, descSize, type;
    char name[8];
    char desc[(sizeof VORN_NOTE_JSON + 3) / 4 * 4];
};
__attribute__((section(\".note.vorn.version\"), used, aligned(4)))
static const struct vorn_version_note vorn_version_note = {5, sizeof VORN_NOTE_JSON, 1, \"VORN\", VORN_NOTE_JSON};
" @ONLY)
    target_sources(${target} PRIVATE ${source})
    set_target_properties(${target} PROPERTIES _VORN_VERSION_NOTE_ADDED ON)
endfunction()

function(_vorn_version_notes_below dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(wanted ${target} VORN_VERSION_NOTE)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT wanted STREQUAL "OFF")
            vorn_add_version_note(${target})
        endif()
    endforeach()
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
        _vorn_version_notes_below(${child})
    endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vorn_version_notes_below ${CMAKE_SOURCE_DIR})
