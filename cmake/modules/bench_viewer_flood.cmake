# How soon the controller shows the picture after a host's flood of the largest pictures, and what the
# flood costs its memory. A plain executable, not in ctest; on an optimised build:
#   scripts/run-in-env <build>/bench_viewer_flood [--seconds N] [--rounds N]
if(QLM_BENCH AND QLM_TESTS)
  add_executable(bench_viewer_flood bench/viewer_flood.cpp)
  qlm_project_flags(bench_viewer_flood)
  qlm_bench_build_info(bench_viewer_flood)
  target_include_directories(bench_viewer_flood PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_viewer_flood PRIVATE QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The X fixture reports its failures through GoogleTest; outside a test they are only printed.
  target_link_libraries(bench_viewer_flood PRIVATE qlm_test_driver qlm_test_e2e qlm_test_rendezvous PkgConfig::X11
                        GTest::gtest)
  add_dependencies(bench_viewer_flood quillmaren quillmaren-rendezvous qlm_heap_probe)
endif()
