# The peer-session module: connection builder, signal exchange and close, host identity check.
# The record's senders forward to the password and file modules, which build on the record in turn:
# a cycle of static libraries, which CMake links as a group.
qlm_module(rtc
  SOURCES src/rtc/builder.cpp src/rtc/signal.cpp src/rtc/verify.cpp src/rtc/session.cpp
  DEPS qlm_webrtc qlm_foundation qlm_rtc_auth qlm_rtc_files Boost::headers nlohmann_json::nlohmann_json)

qlm_test(rtc
  SOURCES tests/rtc/ice_test.cpp tests/rtc/signal_test.cpp tests/rtc/verify_test.cpp tests/rtc/session_test.cpp
          tests/rtc/turn_test.cpp tests/rtc/rendezvous_test.cpp tests/rendezvous/client.cpp tests/support/turn.cpp
  DEPS qlm_rtc qlm_test_rendezvous Boost::headers OpenSSL::SSL OpenSSL::Crypto
  ENV ASAN_OPTIONS=detect_leaks=0)

# The record's senders over a real connection.
qlm_test(rtc_session_send
  SOURCES tests/rtc/session_send_test.cpp
  DEPS qlm_rtc
  ENV ASAN_OPTIONS=detect_leaks=0)
