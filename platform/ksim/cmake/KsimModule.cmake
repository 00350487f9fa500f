# Kernel-style builds against ksim's headers: no libc headers, no floating
# point or vector registers, position-independent so the objects link into
# test programs. A module's objects may need only what ksim exports.
#
#   ksim_kernel_library(NAME MODNAME m SOURCES ... INCLUDES ...)
#       a static library of kernel-style objects
#   ksim_add_module(NAME SOURCES ... INCLUDES ...)
#       the same for a module, with the module record the kernel's modpost
#       would generate; the library is NAME_module
#   ksim_symbol_check(NAME LIBS targets...)
#       fails the build when the libraries together need a symbol ksim does
#       not export
#   ksim_link_module(target module-library...)
#       links whole module libraries (their records are found by section)

set(KSIM_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
get_filename_component(KSIM_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../include ABSOLUTE CACHE)
set(KSIM_INCLUDE_DIR ${KSIM_INCLUDE_DIR} CACHE INTERNAL "")

include(CheckCCompilerFlag)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE KSIM_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
set(flags -std=gnu11 -Wall -Wextra -Wno-unused-parameter -Werror
    -ffreestanding -fno-builtin -nostdinc -isystem ${KSIM_CC_INCLUDE}
    -fno-stack-protector -fno-common -fno-strict-aliasing -fno-delete-null-pointer-checks)
foreach(flag -mgeneral-regs-only -mno-red-zone)
    string(MAKE_C_IDENTIFIER "KSIM_KFLAG${flag}" var)
    check_c_compiler_flag("${flag}" ${var})
    if(${var})
        list(APPEND flags ${flag})
    endif()
endforeach()
if(MORVANE_SANITIZE)
    # The kernel's own sanitizers stand behind these.
    list(APPEND flags -fsanitize=${MORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()
set(KSIM_KERNEL_FLAGS "${flags}" CACHE INTERNAL "")

function(ksim_kernel_library name)
    cmake_parse_arguments(K "" "MODNAME" "SOURCES;INCLUDES" ${ARGN})
    add_library(${name} STATIC ${K_SOURCES})
    target_include_directories(${name} PRIVATE ${K_INCLUDES} ${KSIM_INCLUDE_DIR})
    # The module record and entry points get names of their own, so that
    # several modules link into one program.
    string(MAKE_C_IDENTIFIER "${K_MODNAME}" id)
    target_compile_definitions(${name} PRIVATE __KERNEL__ MODULE KBUILD_MODNAME="${K_MODNAME}"
        __this_module=__this_module_${id} init_module=init_module_${id} cleanup_module=cleanup_module_${id})
    set_target_properties(${name} PROPERTIES COMPILE_OPTIONS "${KSIM_KERNEL_FLAGS}"
        POSITION_INDEPENDENT_CODE ON)
endfunction()

function(ksim_add_module name)
    cmake_parse_arguments(K "" "" "SOURCES;INCLUDES" ${ARGN})
    set(MODULE_NAME ${name})
    set(modc ${CMAKE_CURRENT_BINARY_DIR}/${name}.mod.c)
    configure_file(${KSIM_CMAKE_DIR}/module.mod.c.in ${modc} @ONLY)
    ksim_kernel_library(${name}_module MODNAME ${name} SOURCES ${K_SOURCES} ${modc} INCLUDES ${K_INCLUDES})
endfunction()

function(ksim_symbol_check name)
    cmake_parse_arguments(K "" "" "LIBS" ${ARGN})
    # One argument: the files joined with "|".
    set(files "")
    foreach(lib IN LISTS K_LIBS)
        if(files)
            string(APPEND files "|")
        endif()
        string(APPEND files "$<TARGET_FILE:${lib}>")
    endforeach()
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DKSIM=$<TARGET_FILE:ksim_kernel>
            "-DLIBS=${files}" -DSANITIZE=${MORVANE_SANITIZE}
            -P ${KSIM_CMAKE_DIR}/check_symbols.cmake
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${K_LIBS} ksim_kernel ${KSIM_CMAKE_DIR}/check_symbols.cmake
        COMMENT "Checking the symbols ${name} needs"
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${stamp})
endfunction()

function(ksim_link_module target)
    foreach(lib IN LISTS ARGN)
        target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    endforeach()
    target_link_libraries(${target} PRIVATE ksim)
endfunction()
