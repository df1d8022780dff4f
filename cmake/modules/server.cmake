# The rendezvous server (signalling hub and ID service): its own executable, not part of the application.
add_executable(quillmaren-rendezvous
  server/main.cpp server/net.cpp server/hub.cpp server/api.cpp server/registry.cpp
  server/parse_budget.cpp)
qlm_project_flags(quillmaren-rendezvous)
target_link_libraries(quillmaren-rendezvous PRIVATE
  qlm_util qlm_protocol Boost::headers OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3 CLI11::CLI11 Threads::Threads)

if(QLM_TESTS)
  # Fixture for every test that needs the server: starts it on a free loopback port, stops it.
  add_library(qlm_test_rendezvous STATIC tests/support/rendezvous.cpp)
  qlm_project_flags(qlm_test_rendezvous)
  target_include_directories(qlm_test_rendezvous PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(qlm_test_rendezvous PRIVATE
    QLM_RENDEZVOUS_BIN="$<TARGET_FILE:quillmaren-rendezvous>")
  target_link_libraries(qlm_test_rendezvous PUBLIC qlm_util)
  add_dependencies(qlm_test_rendezvous quillmaren-rendezvous)

  qlm_test(server
    SOURCES tests/server/protocol_test.cpp tests/server/api_test.cpp tests/server/limits_test.cpp
      tests/support/ws_client.cpp
    DEPS qlm_test_rendezvous Boost::headers OpenSSL::SSL OpenSSL::Crypto)
endif()
