# Test helpers shared by every module.
#
#   morvane_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS unit] [ENV K=V ...]
#                 [GUI] [XVFB WIDTHxHEIGHT])
#       a GoogleTest binary run as one CTest test (label "unit" unless given).
#   morvane_pytest(NAME SCRIPT path.py [LABELS integration] [ENV K=V ...] [DEPENDS targets] [GUI])
#       a Python test script run with the build's binaries described in the environment:
#       MORVANE_BUILD (build root), MORVANE_SOURCE (source root), PYTHONPATH with tools/testkit.
#
# GUI: the test runs Qt's GUI (offscreen, or on an X server it starts) and gets
# MORVANE_GUI_TEST_ENV (below). XVFB: a GUI test run under a private X server
# of that screen size (xvfb-run). Every test that can load GL says one of the two.
#
# Labels: "unit" (fast), "integration" (real programs), "slow".

set(MORVANE_TEST_ENV
    "MORVANE_BUILD=${CMAKE_BINARY_DIR}"
    "MORVANE_SOURCE=${CMAKE_SOURCE_DIR}"
    "MORVANE_SANITIZE=${MORVANE_SANITIZE}"
    "PYTHONPATH=${CMAKE_SOURCE_DIR}/tools/testkit"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# The GUI tests' environment. No result may depend on the machine's GL:
# - the offscreen platform never opens the machine's X display for GL;
# - Mesa keeps no shader cache (in HOME, and a cache hit takes other paths);
# - its software rasterizer uses two threads, not one per core of the machine;
# - under the sanitizers MORVANE_GL_DRIVER names its driver, which must stay
#   loaded until the leak check: closing the X display unloads it, and what
#   its globals still held then counts as leaked, depending on the code path
#   Mesa took for the CPU. A GUI gtest opens it for good at start
#   (tools/testkit/keep_gl_driver.cpp); a Python test preloads it into the
#   program it tests (testkit.gl_preload()), hence no library order check.
# Qt's GUI stack under the sanitizers: fontconfig and libdbus keep caches that
# are never freed (the suppressions), and libxkbcommon-x11 passes strndup a
# length past its buffer (the string ends before it: no strict string checks).
find_file(MORVANE_GL_DRIVER swrast_dri.so
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri /usr/lib64/dri /usr/lib/dri NO_DEFAULT_PATH
    DOC "Mesa's software GL driver, kept loaded in GUI tests under the sanitizers")
find_program(MORVANE_XVFB_RUN xvfb-run)
set(MORVANE_GUI_TEST_ENV
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/morqt/tests/lsan.supp"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=0:verify_asan_link_order=0"
    "QT_QPA_OFFSCREEN_NO_GLX=1"
    "MESA_SHADER_CACHE_DISABLE=true"
    "LP_NUM_THREADS=2")
if(MORVANE_SANITIZE)
    if(MORVANE_GL_DRIVER)
        list(APPEND MORVANE_GUI_TEST_ENV "MORVANE_GL_DRIVER=${MORVANE_GL_DRIVER}")
    else()
        message(WARNING "Mesa's swrast_dri.so not found: GUI tests under the sanitizers may report "
            "what the GL driver keeps as leaked")
    endif()
endif()

function(morvane_gtest name)
    cmake_parse_arguments(T "GUI" "XVFB" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    set(env ${MORVANE_TEST_ENV})
    if(T_GUI OR T_XVFB)
        list(APPEND env ${MORVANE_GUI_TEST_ENV})
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    if(T_GUI OR T_XVFB)
        target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tools/testkit/keep_gl_driver.cpp)
        target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}"
        ENVIRONMENT "${env};${T_ENV}" TIMEOUT 600)
    if(T_XVFB)
        if(NOT MORVANE_XVFB_RUN)
            message(FATAL_ERROR "${name} runs under xvfb-run, which was not found")
        endif()
        set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
            ${MORVANE_XVFB_RUN} -a -s "-screen 0 ${T_XVFB}x24")
    endif()
endfunction()

function(morvane_pytest name)
    cmake_parse_arguments(T "GUI" "SCRIPT" "LABELS;ENV;DEPENDS" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS integration)
    endif()
    set(env ${MORVANE_TEST_ENV})
    if(T_GUI)
        list(APPEND env ${MORVANE_GUI_TEST_ENV})
    endif()
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} -u ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}"
        ENVIRONMENT "${env};${T_ENV}" TIMEOUT 900
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
