# Shared build settings and helper functions for every folder.

add_library(lc_warnings INTERFACE)
target_compile_options(lc_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(LUMACAP_WERROR)
  target_compile_options(lc_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The stand-ins' locks are annotated (platform/mutex.h): clang checks them.
  target_compile_options(lc_warnings INTERFACE -Wthread-safety)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's flow-based bounds and overlap warnings misfire on inlined standard
  # containers (vector::insert of a few bytes after a push_back, at -O2 and
  # under the sanitizers); the sanitizer runs check those accesses for real.
  target_compile_options(lc_warnings INTERFACE -Wno-array-bounds -Wno-stringop-overflow
                                               -Wno-stringop-overread -Wno-restrict)
endif()

# Every target sees the repository root as its include root:
#   #include "platform/kernel/kernel.h"
add_library(lc_root INTERFACE)
target_include_directories(lc_root INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(lc_root INTERFACE lc_warnings)

if(LUMACAP_SANITIZE)
  set(_lc_sanitize ${LUMACAP_SANITIZE})
  # GCC's "undefined" leaves out float-cast-overflow (a NaN or an out-of-range
  # value converted to an integer); clang's includes it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND LUMACAP_SANITIZE MATCHES "undefined")
    string(APPEND _lc_sanitize ",float-cast-overflow")
  endif()
  add_compile_options(-fsanitize=${_lc_sanitize} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_lc_sanitize})
endif()

# The fuzz build instruments every library, not only the harnesses, for
# coverage: libFuzzer can only steer by the code it sees.
if(LUMACAP_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Driver code is kernel-style C++: no exceptions, no RTTI.
function(lc_driver_target target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# lc_add_gtest(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One test executable; every TEST in it becomes a CTest test.
function(lc_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE lc_root ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(_lc_properties TIMEOUT 300)
  if(T_LABELS)
    list(APPEND _lc_properties LABELS "${T_LABELS}")
  endif()
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY LC_CONCURRENCY_TESTS ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_lc_properties}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# lc_add_benchmark(NAME <name> SOURCES <files...> LIBS <targets...>)
function(lc_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE lc_root ${B_LIBS} benchmark::benchmark)
  # All benchmarks land in <build>/bench so CI can smoke-run every one.
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY LC_BENCHMARKS ${B_NAME})
endfunction()

# lc_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...> [SEEDS <dir>]
#               [OPTIONS <libFuzzer flags...>])
# Built only in the fuzz configuration (clang with libFuzzer). SEEDS names the
# committed seed corpus (relative to the calling folder); its path is written
# to <build>/fuzz/<name>.seeds for the smoke run of scripts/test.sh. OPTIONS
# (e.g. -detect_leaks=0 for targets with threads of their own) go to
# <build>/fuzz/<name>.options, read by the smoke run and the campaign.
function(lc_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SEEDS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(NOT LUMACAP_BUILD_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE lc_root ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY LC_FUZZERS ${F_NAME})
  if(F_SEEDS)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${F_NAME}.seeds "${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS}\n")
  endif()
  string(JOIN " " _lc_fuzz_options ${F_OPTIONS})
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${F_NAME}.options "${_lc_fuzz_options}\n")
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, so that a folder can
# grow parts without its parent's list changing.
macro(lc_add_subdirectories)
  file(GLOB _lc_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _lc_children)
  foreach(_lc_child ${_lc_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_lc_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_lc_child}/CMakeLists.txt)
      add_subdirectory(${_lc_child})
    endif()
  endforeach()
endmacro()
