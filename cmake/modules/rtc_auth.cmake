# The session's small protocols: password admission with its lock-out, and chat, meta and voice.
qlm_module(rtc_auth
  SOURCES src/rtc/auth.cpp src/rtc/messages.cpp
  DEPS qlm_rtc qlm_webrtc qlm_input PkgConfig::SODIUM Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog)

qlm_test(rtc_auth
  SOURCES tests/auth/lockout_test.cpp tests/auth/auth_channel_test.cpp tests/messages/messages_test.cpp
          tests/messages/messages_channel_test.cpp
  DEPS qlm_rtc_auth
  ENV ASAN_OPTIONS=detect_leaks=0)
