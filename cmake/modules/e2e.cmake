# The whole system as a user runs it: rendezvous server, a host and a controller, each its own process.
# The application and the fixture are defined after this fragment; CMake resolves the names at the end.
qlm_test(e2e
  SOURCES tests/e2e/session_test.cpp tests/e2e/session_changes_test.cpp
  DEPS qlm_test_e2e qlm_test_x11 qlm_test_rendezvous qlm_media PkgConfig::X11 nlohmann_json::nlohmann_json
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS e2e
  LOCKS pulse)
if(TARGET test_e2e)
  add_dependencies(test_e2e quillmaren quillmaren-rendezvous)
endif()

# The host against peers that break the rules: the test speaks the signalling protocol itself. Each
# floods a host with all a machine gives, so they take turns: side by side on a small machine they
# would only measure each other.
qlm_test(e2e_hostile
  SOURCES tests/e2e/hostile_test.cpp tests/support/stun_responder.cpp
  DEPS qlm_test_e2e qlm_test_driver qlm_test_net qlm_test_x11 qlm_test_rendezvous qlm_media PkgConfig::X11 nlohmann_json::nlohmann_json Boost::headers SQLite::SQLite3
       OpenSSL::Crypto
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS e2e
  LOCKS flood)
if(TARGET test_e2e_hostile)
  add_dependencies(test_e2e_hostile quillmaren quillmaren-rendezvous qlm_heap_probe)
endif()

# What sessions and exits leave behind: a real host serving many sessions, a viewer closed many times.
qlm_test(e2e_lifetime
  SOURCES tests/e2e/lifetime_test.cpp
  DEPS qlm_test_e2e qlm_test_driver qlm_test_net qlm_test_x11 qlm_test_rendezvous qlm_rtc_controller PkgConfig::X11 nlohmann_json::nlohmann_json Boost::headers
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS e2e)
if(TARGET test_e2e_lifetime)
  add_dependencies(test_e2e_lifetime quillmaren quillmaren-rendezvous qlm_heap_probe)
endif()

# A session behind a 1.5 Mbit/s link, in network namespaces the test makes (root only, else skipped).
qlm_test(e2e_slow_link
  SOURCES tests/e2e/slow_link_test.cpp
  DEPS qlm_test_e2e qlm_test_x11 qlm_test_rendezvous PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS e2e)
if(TARGET test_e2e_slow_link)
  add_dependencies(test_e2e_slow_link quillmaren quillmaren-rendezvous)
endif()
