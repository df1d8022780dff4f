# The real program on private X screens under openbox, driven by XTest: what the desktop around it
# sees of its windows.
qlm_test(gui_desktop_x
  SOURCES tests/gui/desktop_x_test.cpp
  DEPS qlm_test_e2e qlm_test_x11 PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
if(TARGET test_gui_desktop_x)
  add_dependencies(test_gui_desktop_x quillmaren)
endif()
