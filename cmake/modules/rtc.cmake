# The peer-session module: connection builder, signal exchange and close, host identity check, the
# password admission, chat, meta, voice and files; the host's and the controller's sides in their own
# folders.
qlm_module(rtc
  DEPS qlm_webrtc qlm_foundation qlm_protocol qlm_desktop PkgConfig::SODIUM Boost::headers
       nlohmann_json::nlohmann_json spdlog::spdlog)
qlm_module(rtc_host DIR rtc/host
  DEPS qlm_rtc qlm_media qlm_desktop qlm_platform Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog
       Threads::Threads)
# GCC 12 misreads the frame of a coroutine with many by-value parameters as a mismatched delete.
target_compile_options(qlm_rtc_host PRIVATE -Wno-mismatched-new-delete)
qlm_module(rtc_controller DIR rtc/controller
  DEPS qlm_rtc qlm_media qlm_desktop Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog)

qlm_test(rtc
  SOURCES tests/rtc/ice_test.cpp tests/rtc/signal_test.cpp tests/rtc/verify_test.cpp tests/rtc/session_test.cpp
          tests/rtc/turn_test.cpp tests/rtc/rendezvous_test.cpp
  DEPS qlm_test_net qlm_test_e2e qlm_rtc qlm_test_rendezvous Boost::headers OpenSSL::SSL OpenSSL::Crypto
  ENV ASAN_OPTIONS=detect_leaks=0)

# The record's senders over a real connection.
qlm_test(rtc_session_send
  SOURCES tests/rtc/session_send_test.cpp
  DEPS qlm_rtc
  ENV ASAN_OPTIONS=detect_leaks=0)

qlm_test(rtc_auth
  SOURCES tests/rtc/auth_lockout_test.cpp tests/rtc/auth_channel_test.cpp tests/rtc/messages_test.cpp
          tests/rtc/messages_channel_test.cpp
  DEPS qlm_rtc
  ENV ASAN_OPTIONS=detect_leaks=0)

qlm_test(rtc_files
  SOURCES tests/rtc/files_receiver_test.cpp tests/rtc/files_sender_test.cpp tests/rtc/files_hooks_test.cpp
  DEPS qlm_rtc)

# Sender and receiver over a real data channel. GLib keeps one start-up block for good; a small
# quarantine keeps freed chunks from counting as the sender's resident memory.
qlm_test(rtc_files_channel
  SOURCES tests/rtc/files_channel_test.cpp
  DEPS qlm_rtc
  ENV ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=4)

# Two clipboard syncs over a real data channel. GLib keeps one start-up block for good, hence no leak check.
qlm_test(clipboard_channel
  SOURCES tests/rtc/clipboard_channel_test.cpp
  DEPS qlm_rtc
  ENV ASAN_OPTIONS=detect_leaks=0)

qlm_test(rtc_host
  SOURCES tests/rtc/host/units_test.cpp tests/rtc/host/session_test.cpp
  DEPS qlm_test_x11 qlm_rtc_host PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0)

qlm_test(rtc_controller
  SOURCES tests/rtc/controller/units_test.cpp tests/rtc/controller/jump_test.cpp
  DEPS qlm_rtc_controller
  ENV ASAN_OPTIONS=detect_leaks=0)

# Against a real host session on 127.0.0.1.
qlm_test(rtc_controller_session
  SOURCES tests/rtc/controller/session_test.cpp tests/rtc/controller/dispatch_test.cpp
  DEPS qlm_test_x11 qlm_rtc_controller qlm_rtc_host PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0)

qlm_bench(files SOURCES bench/files.cpp DEPS qlm_rtc_host qlm_rtc_controller)
if(TARGET bench_files)
  target_include_directories(bench_files PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
