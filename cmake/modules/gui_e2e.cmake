# The whole product through the desktop GUI: the rendezvous server and two GUI processes on screens of
# their own, driven by X input; and a GUI host under a plain viewer, for its wallpaper. The application and the fixture are defined elsewhere; CMake resolves the
# names at the end.
qlm_test(gui_e2e
  SOURCES tests/e2e/gui_test.cpp tests/e2e/wallpaper_session_test.cpp
  DEPS qlm_test_e2e qlm_test_x11 qlm_test_rendezvous qlm_media PkgConfig::X11 PkgConfig::LIBPNG
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS e2e
  LOCKS pulse)
if(TARGET test_gui_e2e)
  add_dependencies(test_gui_e2e quillmaren quillmaren-rendezvous)
endif()
