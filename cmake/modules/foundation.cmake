# Start-up foundation: configuration and data directory, device key, signalling messages, the command
# line, and the platform interfaces start-up calls (service dispatcher, wallpaper).
qlm_module(foundation
  SOURCES src/config.cpp src/crypto.cpp src/signaling.cpp src/cli.cpp
          src/platform/service_dispatch.cpp src/platform/wallpaper.cpp
  DEPS PkgConfig::SODIUM nlohmann_json::nlohmann_json CLI11::CLI11)

qlm_test(foundation
  SOURCES tests/foundation/config_test.cpp tests/foundation/crypto_test.cpp tests/foundation/signaling_test.cpp
          tests/foundation/cli_test.cpp tests/foundation/log_test.cpp tests/foundation/startup_test.cpp
  DEPS qlm_foundation)
if(TARGET test_foundation)
  # The start-up tests run the application itself.
  add_dependencies(test_foundation quillmaren)
endif()
