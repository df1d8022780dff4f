# Error values, JSON, channels, logging, the run time and the small text, file and picture helpers
# every layer shares.
# It also holds the one compiled copy of Asio and Beast (with Asio's TLS), which everything links.
qlm_module(util DEPS Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json spdlog::spdlog
                Threads::Threads)

qlm_test(util
  SOURCES tests/util/error_test.cpp tests/util/json_test.cpp tests/util/channel_test.cpp tests/util/log_test.cpp tests/util/log_signals_test.cpp
          tests/util/text_test.cpp tests/util/utf8_test.cpp tests/util/buffer_pool_test.cpp
  DEPS qlm_util)
