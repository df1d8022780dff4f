# Configuration and data directory, device key, settings, PC information, text tables, feedback, the
# ID-service client on the HTTP client, and the signalling client with its writer and heartbeat.
qlm_module(foundation
  DEPS qlm_protocol qlm_platform PkgConfig::SODIUM CURL::libcurl Boost::headers OpenSSL::SSL OpenSSL::Crypto
       nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads)
# GCC 12 misreads the frame of a coroutine with by-value record parameters as a mismatched delete.
target_compile_options(qlm_foundation PRIVATE -Wno-mismatched-new-delete)

qlm_test(foundation
  SOURCES tests/foundation/config_test.cpp tests/foundation/crypto_test.cpp
  DEPS qlm_foundation)

qlm_test(settings SOURCES tests/foundation/settings_test.cpp DEPS qlm_foundation)

qlm_test(i18n SOURCES tests/foundation/i18n_test.cpp DEPS qlm_foundation)

qlm_test(idclient
  SOURCES tests/foundation/pcinfo_test.cpp tests/foundation/idclient_test.cpp
          tests/foundation/id_service_test.cpp tests/foundation/http_test.cpp
  DEPS qlm_test_net qlm_foundation qlm_test_rendezvous Boost::headers)
if(TARGET test_idclient)
  # The end-to-end cases run the application's `id` command.
  add_dependencies(test_idclient quillmaren)
endif()

qlm_test(signal_client
  SOURCES tests/foundation/signal_client_test.cpp tests/foundation/signal_client_tls_test.cpp
  DEPS qlm_test_net qlm_foundation)
