# The keyboard as a user meets it: shortcuts through the GUI's remote window and the viewer to a
# receiver client on the host's screen, the fields without a window manager, a password tried again,
# and Allow's inactive look: our rendezvous server on loopback, real X input.
qlm_test(gui_keys_e2e
  SOURCES tests/gui/keys_e2e_test.cpp
  DEPS qlm_test_e2e qlm_test_x11 qlm_test_rendezvous qlm_media PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS e2e
  LOCKS pulse)
if(TARGET test_gui_keys_e2e)
  add_dependencies(test_gui_keys_e2e quillmaren quillmaren-rendezvous qlm_x_receiver)
  target_compile_definitions(test_gui_keys_e2e PRIVATE QLM_X_RECEIVER="$<TARGET_FILE:qlm_x_receiver>")
endif()
