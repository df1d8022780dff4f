# Sessions of real processes measured over time, built without the tests too so that they run on an
# optimised build (bench/setup-vnc installs the reference programs bench_vs_vnc runs beside ours):
#   scripts/run-in-env <build>/bench_vs_vnc [--changes N] [--seconds N] [--runs N] [--only NAME]
#   scripts/run-in-env <build>/bench_soak [--minutes N]
# The X fixture reports its failures through GoogleTest; outside a test they are only printed.
if(QLM_BENCH AND TARGET GTest::gtest)
  foreach(name vs_vnc soak)
    add_executable(bench_${name} bench/${name}.cpp)
    qlm_project_flags(bench_${name})
    qlm_bench_build_info(bench_${name})
    target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(bench_${name} PRIVATE QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_link_libraries(bench_${name} PRIVATE qlm_test_e2e PkgConfig::X11 GTest::gtest)
    add_dependencies(bench_${name} quillmaren quillmaren-rendezvous)
  endforeach()
endif()
