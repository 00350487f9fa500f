# libFuzzer targets, built with clang whatever compiler the project uses.
#
#   morvane_fuzz(NAME SOURCES a.c b.c [INCLUDES dir ...] [DEFINES X=1 ...]
#                [DEPENDS file-or-target ...] [RUNS 100000] [MAX_LEN 512] [SECONDS 30]
#                [LABELS slow])
#
# Builds the program NAME (part of the normal build) from SOURCES with
# -fsanitize=fuzzer,address,undefined, and adds the test NAME that runs it from
# a fixed seed for RUNS inputs (at most SECONDS). C++ sources are built with
# clang++. The sources must not need the project's other libraries: list what
# the target needs.

find_program(MORVANE_CLANG NAMES clang clang-14)
find_program(MORVANE_CLANGXX NAMES clang++ clang++-14)
if(NOT MORVANE_CLANG OR NOT MORVANE_CLANGXX)
    message(FATAL_ERROR "clang and clang++ are needed for the fuzz targets (install clang)")
endif()

function(morvane_fuzz name)
    cmake_parse_arguments(F "" "RUNS;MAX_LEN;SECONDS" "SOURCES;INCLUDES;DEFINES;DEPENDS;LABELS" ${ARGN})
    if(NOT F_RUNS)
        set(F_RUNS 100000)
    endif()
    if(NOT F_MAX_LEN)
        set(F_MAX_LEN 512)
    endif()
    if(NOT F_SECONDS)
        set(F_SECONDS 30)
    endif()
    if(NOT F_LABELS)
        set(F_LABELS slow)
    endif()
    set(compiler ${MORVANE_CLANG})
    set(sources "")
    foreach(src IN LISTS F_SOURCES)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND sources ${abs})
        if(abs MATCHES "\\.(cpp|cc|cxx)$")
            set(compiler ${MORVANE_CLANGXX})
        endif()
    endforeach()
    set(flags -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    if(compiler STREQUAL MORVANE_CLANGXX)
        list(APPEND flags -std=c++17)
    endif()
    foreach(dir IN LISTS F_INCLUDES)
        get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND flags -I${abs})
    endforeach()
    foreach(def IN LISTS F_DEFINES)
        list(APPEND flags -D${def})
    endforeach()
    set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${bin}
        COMMAND ${compiler} ${flags} ${sources} -o ${bin}
        DEPENDS ${sources} ${F_DEPENDS}
        COMMENT "Building fuzz target ${name} with clang"
        VERBATIM)
    add_custom_target(${name}_build ALL DEPENDS ${bin})
    add_test(NAME ${name}
        COMMAND ${bin} -seed=1 -runs=${F_RUNS} -max_len=${F_MAX_LEN} -max_total_time=${F_SECONDS})
    set_tests_properties(${name} PROPERTIES LABELS "${F_LABELS}"
        ENVIRONMENT "${MORVANE_TEST_ENV}" TIMEOUT 600)
endfunction()
