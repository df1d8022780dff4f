# Screen capture: the one-shot capture with its monitor choice, the change-driven duplication, and the
# X11 screen stand-ins under both.
qlm_module(capture
  SOURCES src/capture.cpp
          src/platform/x11_display.cpp src/platform/x11_monitors.cpp src/platform/x11_image.cpp
          src/platform/x11_cursor.cpp
  DEPS PkgConfig::X11 Threads::Threads)

qlm_module(capture_dxgi
  SOURCES src/capture_dxgi.cpp src/platform/x11_duplication.cpp
  DEPS qlm_capture PkgConfig::X11)

# Each test starts an X server of its own, so it needs no desktop from the environment.
qlm_test(capture
  SOURCES tests/capture/capture_test.cpp tests/capture/capture_dxgi_test.cpp tests/support/x11.cpp
  DEPS qlm_capture qlm_capture_dxgi PkgConfig::X11
  LABELS x11)

qlm_bench(capture SOURCES bench/capture.cpp DEPS qlm_capture qlm_capture_dxgi PkgConfig::X11)
