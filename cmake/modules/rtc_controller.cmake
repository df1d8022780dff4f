# The controller's side of a session: construction, channel dispatch, video receiver, keyframe
# requests, receive statistics and the input pump.
qlm_module(rtc_controller
  SOURCES src/rtc/controller.cpp src/rtc/controller_video.cpp src/rtc/controller_input.cpp
  DEPS qlm_rtc qlm_rtc_auth qlm_rtc_host qlm_rtc_files qlm_codec qlm_jitter qlm_input qlm_clipboard qlm_webrtc qlm_foundation
       Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog)

qlm_test(rtc_controller
  SOURCES tests/controller/units_test.cpp
  DEPS qlm_rtc_controller qlm_codec
  ENV ASAN_OPTIONS=detect_leaks=0)

# Against a real host session on 127.0.0.1.
qlm_test(rtc_controller_session
  SOURCES tests/controller/session_test.cpp tests/controller/dispatch_test.cpp tests/support/x11.cpp
  DEPS qlm_rtc_controller qlm_rtc_host qlm_codec PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0)
