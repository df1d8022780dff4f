# Start-up foundation: configuration and data directory, device key, signalling messages.
qlm_module(foundation
  SOURCES src/config.cpp src/crypto.cpp src/signaling.cpp
  DEPS PkgConfig::SODIUM nlohmann_json::nlohmann_json)

qlm_test(foundation
  SOURCES tests/foundation/config_test.cpp tests/foundation/crypto_test.cpp tests/foundation/signaling_test.cpp
  DEPS qlm_foundation)
