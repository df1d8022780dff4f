# What one stranger costs everyone else on the rendezvous server: lookup latency under a flood of heavy
# frames and service near the descriptor limit. A plain executable, not in ctest:
#   build-rel/bench_server_flood [LABEL=SERVER_BINARY ...]
if(QLM_BENCH)
  add_executable(bench_server_flood bench/server_flood.cpp)
  qlm_project_flags(bench_server_flood)
  target_link_libraries(bench_server_flood PRIVATE Threads::Threads SQLite::SQLite3)
  target_include_directories(bench_server_flood PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  qlm_bench_build_info(bench_server_flood)
  target_compile_definitions(bench_server_flood PRIVATE QLM_RENDEZVOUS_BIN="$<TARGET_FILE:quillmaren-rendezvous>")
  add_dependencies(bench_server_flood quillmaren-rendezvous)
endif()
