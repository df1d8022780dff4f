# What the host's user is told, on the real program under openbox with real X input and a notification
# daemon on a session bus of the test's own; one test also runs the rendezvous server and a viewer.
qlm_test(gui_notices_x
  SOURCES tests/gui/notices_x_test.cpp
  DEPS qlm_test_e2e qlm_test_x11 qlm_test_rendezvous PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
if(TARGET test_gui_notices_x)
  add_dependencies(test_gui_notices_x quillmaren quillmaren-rendezvous)
endif()
