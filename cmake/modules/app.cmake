# Session orchestration of the terminal modes: the signalling loop with its writer, heartbeat and accept
# prompt, and the viewer window of `connect`.
qlm_module(app
  SOURCES src/app.cpp src/app_ws.cpp src/app_prompt.cpp src/viewer.cpp src/platform/message_box.cpp
  DEPS qlm_foundation qlm_idclient qlm_rtc_host qlm_rtc_controller Boost::headers OpenSSL::SSL OpenSSL::Crypto PkgConfig::SDL2 spdlog::spdlog Threads::Threads)
# GCC 12 misreads the frame of a coroutine with by-value record parameters as a mismatched delete.
target_compile_options(qlm_app PRIVATE -Wno-mismatched-new-delete)

qlm_test(app
  SOURCES tests/app/prompt_test.cpp tests/app/ws_test.cpp tests/app/loop_test.cpp tests/app/tls_test.cpp tests/app/ws_server.cpp
  DEPS qlm_app
  ENV LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/app/lsan.supp)

qlm_test(viewer
  SOURCES tests/viewer/viewer_test.cpp tests/support/x11.cpp
  DEPS qlm_app qlm_capture PkgConfig::X11
  # SDL's video set-up leaks from libraries it loads and unloads again, which no suppression can name.
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
