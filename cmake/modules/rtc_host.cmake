# The host's side of a session: construction, handlers, video pump, RTCP reaction, input injector,
# local description.
qlm_module(rtc_host
  SOURCES src/rtc/host.cpp src/rtc/host_input.cpp src/rtc/host_media.cpp src/rtc/host_meta.cpp
  DEPS qlm_rtc qlm_rtc_auth qlm_rtc_files qlm_codec qlm_inject qlm_input qlm_clipboard qlm_pcinfo qlm_capture
       qlm_webrtc qlm_foundation Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads)
# GCC 12 misreads the frame of a coroutine with many by-value parameters as a mismatched delete.
target_compile_options(qlm_rtc_host PRIVATE -Wno-mismatched-new-delete)

qlm_test(rtc_host
  SOURCES tests/host/units_test.cpp tests/host/session_test.cpp tests/support/x11.cpp
  DEPS qlm_rtc_host qlm_codec PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0)
