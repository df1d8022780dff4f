# The shell's handling of keys that come and go within one frame, with a real window under Xvfb.
qlm_test(gui_shell_keys
  SOURCES tests/gui/shell_keys_test.cpp
  DEPS qlm_gui
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
