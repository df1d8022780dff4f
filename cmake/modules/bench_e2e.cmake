# The whole session's latency as a user sees it, measured on real processes like the end-to-end test,
# whose helpers it shares. A plain executable, not in ctest, and built without the tests too, so that
# it can run on an optimised build:
#   scripts/run-in-env <build>/bench_e2e_latency [changes] [runs]
# The X fixture reports its failures through GoogleTest; outside a test they are only printed.
if(QLM_BENCH AND TARGET GTest::gtest)
  add_executable(bench_e2e_latency bench/e2e_latency.cpp)
  qlm_project_flags(bench_e2e_latency)
  qlm_bench_build_info(bench_e2e_latency)
  target_include_directories(bench_e2e_latency PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_e2e_latency PRIVATE QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(bench_e2e_latency PRIVATE qlm_test_e2e qlm_media PkgConfig::X11 GTest::gtest)
  add_dependencies(bench_e2e_latency quillmaren quillmaren-rendezvous)
endif()

# What session after session leaves in a host process (threads, descriptors, memory):
#   scripts/run-in-env <build>/bench_sessions [sessions] [quillmaren binary]
if(QLM_BENCH AND QLM_TESTS)
  add_executable(bench_sessions bench/sessions.cpp)
  qlm_project_flags(bench_sessions)
  qlm_bench_build_info(bench_sessions)
  target_include_directories(bench_sessions PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_sessions PRIVATE QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(bench_sessions PRIVATE qlm_test_driver qlm_test_e2e qlm_test_rendezvous qlm_rtc_controller PkgConfig::X11 GTest::gtest
                        Boost::headers)
  add_dependencies(bench_sessions quillmaren quillmaren-rendezvous)
endif()

# The picture over a slow or lossy link, host and viewer in network namespaces (as root):
#   bench/slow-link run <build>/bench_slow_link [--runs N] [--seconds S] [--cases slow,stopped,loss]
if(QLM_BENCH AND TARGET GTest::gtest)
  add_executable(bench_slow_link bench/slow_link.cpp)
  qlm_project_flags(bench_slow_link)
  qlm_bench_build_info(bench_slow_link)
  target_include_directories(bench_slow_link PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_slow_link PRIVATE QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(bench_slow_link PRIVATE qlm_test_e2e qlm_test_rendezvous PkgConfig::X11 GTest::gtest)
  add_dependencies(bench_slow_link quillmaren quillmaren-rendezvous)
endif()
