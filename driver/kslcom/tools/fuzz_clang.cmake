# Builds the fuzz target with clang and libFuzzer and runs it for a fixed
# number of inputs. Used when the project itself is built with gcc.
file(GLOB core ${SRC}/src/*.c)
file(MAKE_DIRECTORY ${OUT})
execute_process(
    COMMAND ${CLANG} -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
        -I${SRC}/include -I${SRC}/src ${core} ${TABLES}
        ${SRC}/tests/kslcom_fuzz.c ${SRC}/tests/fuzz_hooks.c -o ${OUT}/kslcom_fuzz
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "clang build of the fuzz target failed")
endif()
execute_process(COMMAND ${OUT}/kslcom_fuzz -seed=1 -runs=100000 -max_len=512 -max_total_time=30
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fuzz target failed")
endif()
