# Tests of the desktop GUI's platform calls: main-window wake and restore on private X servers (and
# under openbox when installed), the tray host check and the desktop-session helpers.
qlm_test(gui_platform
  SOURCES tests/gui/main_window_test.cpp tests/platform/desktop_session_test.cpp tests/platform/tray_test.cpp
          tests/support/x11.cpp
  DEPS qlm_gui_window qlm_platform qlm_media PkgConfig::X11 PkgConfig::SYSTEMD
  LABELS x11)
