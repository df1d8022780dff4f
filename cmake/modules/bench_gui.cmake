# The idle desktop GUI's CPU share, on the real program. A plain executable, not in ctest:
#   scripts/run-in-env <build>/bench_gui_idle [seconds]
if(QLM_BENCH)
  add_executable(bench_gui_idle bench/gui_idle.cpp)
  qlm_project_flags(bench_gui_idle)
  qlm_bench_build_info(bench_gui_idle)
  target_compile_definitions(bench_gui_idle PRIVATE QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench_gui_idle quillmaren)
endif()

# The font set-up's time and the atlas it builds (no window needed):
#   <build>/bench_gui_fonts
if(QLM_BENCH)
  add_executable(bench_gui_fonts bench/gui_fonts.cpp)
  qlm_project_flags(bench_gui_fonts)
  qlm_bench_build_info(bench_gui_fonts)
  target_link_libraries(bench_gui_fonts PRIVATE qlm_gui)
endif()

# The desktop GUI as controller, as host and alone beside the plain viewer and the terminal host, on
# real sessions over loopback. A plain executable, not in ctest:
#   scripts/run-in-env <build>/bench_gui_cost [--seconds N] [quillmaren binary]
if(QLM_BENCH AND QLM_TESTS)
  add_executable(bench_gui_cost bench/gui_cost.cpp)
  qlm_project_flags(bench_gui_cost)
  qlm_bench_build_info(bench_gui_cost)
  target_include_directories(bench_gui_cost PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_gui_cost PRIVATE QLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(bench_gui_cost PRIVATE qlm_test_e2e qlm_test_rendezvous qlm_media PkgConfig::X11 GTest::gtest)
  add_dependencies(bench_gui_cost quillmaren quillmaren-rendezvous)
endif()
