# GoogleTest, and the helpers that every test directory uses.
#
# An installed GoogleTest is used where there is one (find_package). The
# Windows cross build has none, and ThreadSanitizer wants GoogleTest built
# with it: there GoogleTest is built from its sources, Debian's
# /usr/src/googletest by default (HUBLANE_GTEST_SOURCE_DIR names another).
set(HUBLANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, when no installed one is found")
if(NOT CMAKE_CROSSCOMPILING AND NOT HUBLANE_SANITIZE MATCHES "thread")
  find_package(GTest QUIET)
endif()
if(GTest_FOUND)
  message(STATUS "GoogleTest: installed, ${GTest_DIR}")
else()
  if(NOT EXISTS ${HUBLANE_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest: none installed, and no sources at ${HUBLANE_GTEST_SOURCE_DIR} "
                        "(Debian: apt-get install googletest; or set HUBLANE_GTEST_SOURCE_DIR)")
  endif()
  message(STATUS "GoogleTest: built from ${HUBLANE_GTEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${HUBLANE_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
include(GoogleTest)

# The path of a built file as the tests see it at run time: under Wine the
# Linux root is drive Z:.
function(hublane_runtime_path out path)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set(${out} "Z:${path}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

# hublane_add_gtest(<name> SOURCES ... [LIBS ...] [WRAPPER <script>]
#                   [PROPERTIES <test property> <value> ...])
# A GoogleTest executable whose cases become ctest tests. The cases are
# listed when ctest runs, so the Windows build needs Wine only for testing.
# Its include path has tests/ (the test support and fixtures), but not the
# library's src/: only a test of the library's own parts sees those
# headers, by linking hublane_internal. WRAPPER: a bash script that runs
# the executable, for the listing and for each case; PROPERTIES: more
# properties of each case.
function(hublane_add_gtest name)
  cmake_parse_arguments(T "" "WRAPPER" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main hublane_flags)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # GCC 12 reports a false -Wrestrict inside std::string's operator+ at -O2
  # (GCC bug 105329); the tests build their expected lines that way.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  if(T_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "bash;${T_WRAPPER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
endfunction()

# A library that tests load at run time by path (a test double of a module
# or of the trace-log library): no "lib" prefix, the platform's suffix.
function(hublane_add_test_library name)
  cmake_parse_arguments(T "" "OUTPUT_NAME" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_library(${name} MODULE ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} hublane_flags)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${T_OUTPUT_NAME}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testlibs/${name})
endfunction()
