# The shell with a real window under Xvfb: keys that come and go within one frame, and a frame drawn
# again in parts.
qlm_test(gui_shell_keys
  SOURCES tests/gui/shell_keys_test.cpp tests/gui/partial_draw_test.cpp
  DEPS qlm_gui OpenGL::GL
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
