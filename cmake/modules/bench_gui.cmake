# The idle desktop GUI's CPU share, on the real program. A plain executable, not in ctest:
#   scripts/run-in-env <build>/bench_gui_idle [seconds]
if(QLM_BENCH)
  add_executable(bench_gui_idle bench/gui_idle.cpp)
  qlm_project_flags(bench_gui_idle)
  qlm_bench_build_info(bench_gui_idle)
  target_compile_definitions(bench_gui_idle PRIVATE QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench_gui_idle quillmaren)
endif()
