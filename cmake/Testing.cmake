# Test helpers shared by every module.
#
#   morvane_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS unit] [ENV K=V ...])
#       a GoogleTest binary run as one CTest test (label "unit" unless given).
#   morvane_pytest(NAME SCRIPT path.py [LABELS integration] [ENV K=V ...] [DEPENDS targets])
#       a Python test script run with the build's binaries described in the environment:
#       MORVANE_BUILD (build root), MORVANE_SOURCE (source root), PYTHONPATH with tools/testkit.
#
# Labels: "unit" (fast), "integration" (real programs), "slow".

set(MORVANE_TEST_ENV
    "MORVANE_BUILD=${CMAKE_BINARY_DIR}"
    "MORVANE_SOURCE=${CMAKE_SOURCE_DIR}"
    "MORVANE_SANITIZE=${MORVANE_SANITIZE}"
    "PYTHONPATH=${CMAKE_SOURCE_DIR}/tools/testkit"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

function(morvane_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}"
        ENVIRONMENT "${MORVANE_TEST_ENV};${T_ENV}" TIMEOUT 600)
endfunction()

function(morvane_pytest name)
    cmake_parse_arguments(T "" "SCRIPT" "LABELS;ENV;DEPENDS" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS integration)
    endif()
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} -u ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}"
        ENVIRONMENT "${MORVANE_TEST_ENV};${T_ENV}" TIMEOUT 900
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
