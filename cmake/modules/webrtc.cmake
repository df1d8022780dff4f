# The C++ face of GStreamer webrtcbin; nothing above it sees a GLib or GStreamer type.
qlm_module(webrtc DEPS PkgConfig::GST PkgConfig::GLIB Boost::headers spdlog::spdlog Threads::Threads)
target_compile_definitions(qlm_webrtc PRIVATE GST_USE_UNSTABLE_API)

qlm_test(webrtc
  SOURCES tests/webrtc/fingerprint_test.cpp tests/webrtc/h264_depacketizer_test.cpp tests/webrtc/watchdog_test.cpp tests/webrtc/peer_test.cpp tests/webrtc/sdp_check_test.cpp tests/webrtc/pacer_test.cpp
          tests/webrtc/rtx_test.cpp
  DEPS qlm_webrtc
  # GLib's objects come from malloc, where the sanitizer sees a freed one used.
  ENV ASAN_OPTIONS=detect_leaks=0 G_SLICE=always-malloc)

qlm_bench(datachannel SOURCES bench/datachannel.cpp DEPS qlm_webrtc)
if(TARGET bench_datachannel)
  target_include_directories(bench_datachannel PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()

# Mutated real descriptions against real connections; a few thousand cases, fixed seed.
qlm_test(sdp_fuzz
  SOURCES tests/webrtc/sdp_fuzz_test.cpp
  DEPS qlm_webrtc
  ENV ASAN_OPTIONS=detect_leaks=0)
