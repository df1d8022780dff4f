# Helpers every module fragment uses.

function(qlm_project_flags target)
  target_compile_options(${target} PRIVATE ${QLM_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# qlm_module(name [DIR folder] [DEPS ...]) -> static library qlm_<name> of every source in src/<folder>
# (default: src/<name>), linked into the application. DEPS are what the folder's code calls; the link
# order follows them, so a dependency cycle between folders fails the link instead of being hidden.
function(qlm_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${M_DIR}/*.cpp)
  add_library(qlm_${name} STATIC ${sources})
  qlm_project_flags(qlm_${name})
  if(NOT name STREQUAL "util")
    target_link_libraries(qlm_${name} PUBLIC qlm_util)
  endif()
  if(M_DEPS)
    target_link_libraries(qlm_${name} PUBLIC ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QLM_MODULES qlm_${name})
endfunction()

# qlm_test(name SOURCES ... [DEPS ...] [ENV VAR=val ...] [LABELS ...] [LOCKS ...]) -> gtest executable test_<name>.
# LOCKS names shared resources (e.g. "pulse": the one sound server) whose tests must not run at the same time.
function(qlm_test name)
  if(NOT QLM_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;ENV;LABELS;LOCKS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  qlm_project_flags(test_${name})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Only the files that name the tree's folders get them: a folder on the command line keeps a second
  # clone from reusing the compiler cache's objects.
  foreach(src IN LISTS T_SOURCES)
    file(STRINGS ${src} names_folder REGEX "QLM_(SOURCE|BINARY)_DIR" LIMIT_COUNT 1)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    if(names_folder)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS
        QLM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
    endif()
  endforeach()
  # An empty ENVIRONMENT would take the next word as its value and shift every later property.
  set(props TIMEOUT 300)
  if(T_ENV)
    string(REPLACE ";" "\\;" env "${T_ENV}")
    list(APPEND props ENVIRONMENT "${env}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_PREFIX "${name}." PROPERTIES ${props})
endfunction()

# qlm_test_support(name SOURCES ... [DEPS ...]) -> static library qlm_test_<name> of test helpers, built only
# when a test or benchmark links it.
function(qlm_test_support name)
  cmake_parse_arguments(S "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qlm_test_${name} STATIC EXCLUDE_FROM_ALL ${S_SOURCES})
  qlm_project_flags(qlm_test_${name})
  target_include_directories(qlm_test_${name} PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(qlm_test_${name} PUBLIC qlm_util ${S_DEPS})
endfunction()

# qlm_bench_build_info(target): the benchmark prints the build it came from when it starts.
function(qlm_bench_build_info target)
  if(QLM_SANITIZE OR QLM_TSAN)
    set(sanitized 1)
  else()
    set(sanitized 0)
  endif()
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/bench/build_info.cpp)
  target_compile_definitions(${target} PRIVATE QLM_BUILD_TYPE="${CMAKE_BUILD_TYPE}" QLM_BUILD_SANITIZED=${sanitized})
endfunction()

# qlm_bench(name SOURCES ... [DEPS ...]) -> Google Benchmark executable bench_<name>.
function(qlm_bench name)
  if(NOT QLM_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  qlm_project_flags(bench_${name})
  qlm_bench_build_info(bench_${name})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
