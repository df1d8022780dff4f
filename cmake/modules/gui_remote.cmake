# The remote-screen windows: picture, input, files, screenshots (PNG through libpng), toolbar and menu.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(qlm_gui PRIVATE PkgConfig::LIBPNG)

qlm_test(gui_remote
  SOURCES tests/gui/remote_window_test.cpp tests/gui/remote_input_test.cpp tests/gui/remote_files_test.cpp
  DEPS qlm_gui PkgConfig::LIBPNG)
