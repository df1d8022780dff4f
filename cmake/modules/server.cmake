# The rendezvous server (signalling hub and ID service): its own executable, not part of the application.
qlm_unity(server_sources quillmaren-rendezvous
  server/main.cpp server/net.cpp server/hub.cpp server/api.cpp server/registry.cpp server/parse_budget.cpp
  server/signature.cpp)
add_executable(quillmaren-rendezvous ${server_sources})
qlm_project_flags(quillmaren-rendezvous)
target_link_libraries(quillmaren-rendezvous PRIVATE
  qlm_util qlm_protocol Boost::headers OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3 CLI11::CLI11 Threads::Threads)

qlm_test(server
  SOURCES tests/server/protocol_test.cpp tests/server/api_test.cpp tests/server/limits_test.cpp
          tests/server/support_test.cpp
  DEPS qlm_test_rendezvous qlm_test_net qlm_foundation Boost::headers OpenSSL::SSL OpenSSL::Crypto
       SQLite::SQLite3)
