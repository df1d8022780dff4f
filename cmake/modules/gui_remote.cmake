# The remote-screen windows: picture, input, files, screenshots (PNG through libpng), toolbar and menu.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(qlm_gui PRIVATE PkgConfig::LIBPNG)

qlm_test(gui_remote
  SOURCES tests/gui/remote_window_test.cpp tests/gui/remote_input_test.cpp tests/gui/remote_files_test.cpp
  DEPS qlm_gui PkgConfig::LIBPNG)

# The window as a user drives it: the GUI and a terminal host on X screens of their own, our rendezvous
# server on loopback, real X input, an XDND drop and a clipboard paste.
qlm_test(gui_remote_e2e
  SOURCES tests/gui/remote_e2e_test.cpp
  DEPS qlm_test_e2e qlm_test_x11 qlm_test_rendezvous qlm_media PkgConfig::X11 PkgConfig::LIBPNG
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS e2e
  LOCKS pulse)
if(TARGET test_gui_remote_e2e)
  add_dependencies(test_gui_remote_e2e quillmaren quillmaren-rendezvous qlm_x_receiver)
  target_compile_definitions(test_gui_remote_e2e PRIVATE QLM_X_RECEIVER="$<TARGET_FILE:qlm_x_receiver>")
endif()
