qlm_module(util
  SOURCES src/util/error.cpp src/util/json.cpp src/util/log.cpp src/util/runtime.cpp
  DEPS Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads)

qlm_test(util
  SOURCES tests/util/error_test.cpp tests/util/json_test.cpp tests/util/channel_test.cpp
  DEPS qlm_util)
