# The tests' shared helpers, each compiled once into a small library instead of once for every test
# program that uses it (the Beast and Asio ones cost minutes each). Built only when something links them.
if(QLM_TESTS OR QLM_BENCH)
  # Fixture for every test that needs the server: starts it on a free loopback port, stops it.
  qlm_test_support(rendezvous SOURCES tests/support/rendezvous.cpp)
  target_compile_definitions(qlm_test_rendezvous PRIVATE
    QLM_RENDEZVOUS_BIN="$<TARGET_FILE:quillmaren-rendezvous>")
  add_dependencies(qlm_test_rendezvous quillmaren-rendezvous)
  # The earlier scaler rounds like the one it is compared with only without fused multiply-adds.
  qlm_test_support(pictures SOURCES tests/support/reference_picture.cpp)
  target_compile_options(qlm_test_pictures PRIVATE -ffp-contract=off)
  # A plain X client that reports the input it receives, for the tests that inject under Xvfb and the
  # container fixture; built only for the targets that depend on it.
  add_executable(qlm_x_receiver EXCLUDE_FROM_ALL tests/support/x_receiver.cpp)
  qlm_project_flags(qlm_x_receiver)
  target_link_libraries(qlm_x_receiver PRIVATE PkgConfig::X11)
endif()

# These report their failures through GoogleTest.
if(TARGET GTest::gtest)
  # The X fixtures and the processes of a whole session.
  qlm_test_support(x11
    SOURCES tests/support/x11.cpp tests/support/x_receiver_client.cpp tests/support/clipboard_manager.cpp
            tests/support/shot.cpp
    DEPS qlm_platform_x11 PkgConfig::X11 PkgConfig::LIBPNG GTest::gtest)
  qlm_test_support(e2e
    SOURCES tests/support/e2e.cpp tests/support/turn.cpp
    DEPS qlm_test_x11 qlm_test_rendezvous PkgConfig::X11 nlohmann_json::nlohmann_json GTest::gtest)
  # Reports a program's heap in use from inside it; built plain, so it loads ahead of the sanitizer's
  # runtime without being instrumented by it. A test that preloads it depends on it.
  add_library(qlm_heap_probe MODULE EXCLUDE_FROM_ALL tests/support/heap_probe.c)
  set_target_properties(qlm_heap_probe PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
  target_link_libraries(qlm_heap_probe PRIVATE Threads::Threads)
  target_compile_definitions(qlm_test_e2e PRIVATE QLM_HEAP_PROBE="$<TARGET_FILE:qlm_heap_probe>")
  # Speaking WebSocket and HTTP(S) as the other side.
  qlm_test_support(net
    SOURCES tests/support/ws_client.cpp tests/support/ws_server.cpp tests/support/fake_http.cpp
            tests/support/https_server.cpp
    DEPS Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json GTest::gtest)
  # A throwaway machine with systemd as PID 1, running our programs.
  qlm_test_support(container SOURCES tests/support/container.cpp DEPS GTest::gtest)
  target_compile_definitions(qlm_test_container PRIVATE
    QLM_APP="$<TARGET_FILE:quillmaren>" QLM_RENDEZVOUS_APP="$<TARGET_FILE:quillmaren-rendezvous>"
    QLM_X_RECEIVER="$<TARGET_FILE:qlm_x_receiver>" QLM_CONTAINER_DIR="${CMAKE_SOURCE_DIR}/tests/support/container")
  add_dependencies(qlm_test_container quillmaren quillmaren-rendezvous qlm_x_receiver)
  qlm_test_support(driver
    SOURCES tests/support/session_driver.cpp tests/support/host_driver.cpp tests/support/picture_flood.cpp
    DEPS qlm_rtc_controller qlm_rtc_host qlm_media qlm_test_net qlm_test_rendezvous Boost::headers)
endif()
