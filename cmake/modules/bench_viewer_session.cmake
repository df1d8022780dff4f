# The controller's CPU time per picture in a real session, for controller builds side by side. A plain
# executable, not in ctest; it runs the binaries it is given, so it can time an optimised build:
#   scripts/run-in-env <build>/bench_viewer_session HOST_BIN CONTROLLER_BIN... [--seconds N] [--rounds N]
if(QLM_BENCH AND QLM_TESTS)
  add_executable(bench_viewer_session bench/viewer_session.cpp)
  qlm_project_flags(bench_viewer_session)
  qlm_bench_build_info(bench_viewer_session)
  target_include_directories(bench_viewer_session PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The X fixture reports its failures through GoogleTest; outside a test they are only printed.
  target_link_libraries(bench_viewer_session PRIVATE qlm_test_e2e qlm_test_rendezvous qlm_media PkgConfig::X11 GTest::gtest)
  add_dependencies(bench_viewer_session quillmaren-rendezvous)
endif()
