# Build helpers shared by every package: warnings, sanitizers, the test framework, and
# quilo_package(), which turns one package folder into one library and one test binary.

set(QUILO_SANITIZE "" CACHE STRING "Sanitizers for -fsanitize= (asan/tsan presets)")
option(QUILO_FUZZ "Build the libFuzzer targets under fuzz/ and only what they need (clang)" OFF)

add_library(quilo_options INTERFACE)
target_compile_options(quilo_options INTERFACE -Wall -Wextra)
# GCC 12 reports false -Wrestrict positives inside libstdc++'s std::string (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quilo_options INTERFACE -Wno-restrict)
endif()
target_compile_definitions(quilo_options INTERFACE QUILO_VERSION="${QUILO_VERSION}")
if(QUILO_SANITIZE)
  target_compile_options(quilo_options INTERFACE -fsanitize=${QUILO_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(quilo_options INTERFACE -fsanitize=${QUILO_SANITIZE})
endif()
if(QUILO_FUZZ)
  # Every library is instrumented for coverage; only the targets link the fuzzer's main.
  # Sanitizer reports end the run, so each one is a finding.
  target_compile_options(quilo_options INTERFACE -fsanitize=fuzzer-no-link -fno-sanitize-recover=all)
  # libstdc++ 12 offers <expected> only when __cpp_concepts is 202002L; clang 16 reports
  # 201907L although it supports everything the header uses.
  target_compile_options(quilo_options INTERFACE -Wno-builtin-macro-redefined -U__cpp_concepts
                                                 -D__cpp_concepts=202002L)
endif()
if(WIN32)
  # Static runtime: the program and the tests run without mingw DLLs beside them.
  target_link_options(quilo_options INTERFACE -static -static-libgcc -static-libstdc++)
  target_compile_definitions(quilo_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                     _WIN32_WINNT=0x0A00)
endif()

# nlohmann/json is header only. The cross build must not see all of /usr/include, so it gets a
# folder holding just that header tree.
find_path(QUILO_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_nlohmann_only ${CMAKE_BINARY_DIR}/include-nlohmann)
file(MAKE_DIRECTORY ${_nlohmann_only})
file(CREATE_LINK ${QUILO_NLOHMANN_DIR}/nlohmann ${_nlohmann_only}/nlohmann SYMBOLIC)
add_library(quilo_nlohmann INTERFACE)
target_include_directories(quilo_nlohmann SYSTEM INTERFACE ${_nlohmann_only})

# libgcrypt: shared on Linux, static in the cross build.
if(WIN32)
  find_library(QUILO_GCRYPT_LIB libgcrypt.a REQUIRED)
  find_library(QUILO_GPGERROR_LIB libgpg-error.a REQUIRED)
  add_library(quilo_gcrypt INTERFACE)
  target_link_libraries(quilo_gcrypt INTERFACE ${QUILO_GCRYPT_LIB} ${QUILO_GPGERROR_LIB} ws2_32)
else()
  find_library(QUILO_GCRYPT_LIB gcrypt REQUIRED)
  find_library(QUILO_GPGERROR_LIB gpg-error REQUIRED)
  add_library(quilo_gcrypt INTERFACE)
  target_link_libraries(quilo_gcrypt INTERFACE ${QUILO_GCRYPT_LIB} ${QUILO_GPGERROR_LIB})
endif()

# GoogleTest: Debian's build on Linux; built from Debian's sources for the cross build.
if(WIN32)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(quilo_gtest INTERFACE)
  target_link_libraries(quilo_gtest INTERFACE gtest gmock)
else()
  find_package(GTest REQUIRED)
  add_library(quilo_gtest INTERFACE)
  target_link_libraries(quilo_gtest INTERFACE GTest::gtest GTest::gmock)
endif()

# Picks the sources of one folder: portable files, plus those of this platform's adapter
# pairs (*_posix.cpp or *_win32.cpp). Tests (*_test.cpp) are returned apart.
function(quilo_collect_sources dir out_lib out_test)
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(_lib)
  set(_test)
  if(WIN32)
    set(_other _posix)
  else()
    set(_other _win32)
  endif()
  foreach(f IN LISTS _all)
    get_filename_component(n ${f} NAME_WE)
    if(n MATCHES "${_other}(_test)?$")
      continue()
    endif()
    if(n MATCHES "_test$")
      list(APPEND _test ${f})
    else()
      list(APPEND _lib ${f})
    endif()
  endforeach()
  set(${out_lib} ${_lib} PARENT_SCOPE)
  set(${out_test} ${_test} PARENT_SCOPE)
endfunction()

# quilo_no_vptr_check(sources...): the credential provider module is built without RTTI, so
# its objects carry no type information for UBSan's vptr check; code that calls them leaves
# that one check out in a sanitizer build. Source options come after the targets' sanitizer
# options on the command line.
function(quilo_no_vptr_check)
  if(QUILO_SANITIZE MATCHES "undefined")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=vptr)
  endif()
endfunction()

# quilo_package(NAME core DEPS ... [TEST_DEPS ...]): library quilo_<name> from the folder's
# sources, and test binary <name>_test from its *_test.cpp files, registered with CTest.
function(quilo_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  quilo_collect_sources(${CMAKE_CURRENT_SOURCE_DIR} _lib _test)
  if(_lib)
    add_library(quilo_${P_NAME} STATIC ${_lib})
    set(_scope PUBLIC)
  else()
    add_library(quilo_${P_NAME} INTERFACE)  # a package still without sources
    set(_scope INTERFACE)
  endif()
  target_include_directories(quilo_${P_NAME} ${_scope} ${PROJECT_SOURCE_DIR}/server/internal)
  target_link_libraries(quilo_${P_NAME} ${_scope} quilo_options ${P_DEPS})
  if(_test AND BUILD_TESTING)
    add_executable(${P_NAME}_test ${_test})
    target_link_libraries(${P_NAME}_test PRIVATE quilo_${P_NAME} quilo_testmain ${P_TEST_DEPS})
    quilo_add_test(NAME ${P_NAME} COMMAND ${P_NAME}_test ENV ${P_TEST_ENV})
  endif()
endfunction()

# quilo_add_test(NAME n COMMAND program [args...] [ENV VAR=value ...]): a CTest test that
# knows the source and the build output folders (QUILO_SOURCE_DIR, QUILO_BIN_DIR).
function(quilo_add_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND;ENV" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  # Under Wine the Unix root is drive Z:, so tests get paths they can open.
  if(WIN32)
    set(_root "Z:")
  else()
    set(_root "")
  endif()
  set(_env "QUILO_SOURCE_DIR=${_root}${PROJECT_SOURCE_DIR}"
           "QUILO_BIN_DIR=${_root}${CMAKE_BINARY_DIR}/bin" ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT 600)
endfunction()

# quilo_peer_fixture(TEST test NAME fixture [ROLE relay]): under Wine a test cannot start the
# Python peer itself, so the host starts one for the whole run (tools/peers/background) as a
# CTest fixture, and the test finds its port in QUILO_TEST_PEER_DIR. Each fixture has a peer
# of its own, so tests of different fixtures run side by side without sharing faults.
function(quilo_peer_fixture)
  cmake_parse_arguments(P "" "TEST;NAME;ROLE" "" ${ARGN})
  if(NOT P_ROLE)
    set(P_ROLE relay)
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/${P_NAME})
  set(_background ${PROJECT_SOURCE_DIR}/tools/peers/background)
  add_test(NAME ${P_NAME}_start COMMAND ${_background} start ${P_ROLE} ${_dir})
  add_test(NAME ${P_NAME}_stop COMMAND ${_background} stop ${P_ROLE} ${_dir})
  set_tests_properties(${P_NAME}_start PROPERTIES FIXTURES_SETUP ${P_NAME})
  set_tests_properties(${P_NAME}_stop PROPERTIES FIXTURES_CLEANUP ${P_NAME})
  set_tests_properties(${P_TEST} PROPERTIES FIXTURES_REQUIRED ${P_NAME})
  set_property(TEST ${P_TEST} APPEND PROPERTY ENVIRONMENT "QUILO_TEST_PEER_DIR=Z:${_dir}")
endfunction()
