# Blanking and restoring against a fake desktop, the bitmap, the profile store, and the root window of
# an Xvfb of each test's own.
qlm_test(wallpaper
  SOURCES tests/platform/wallpaper_test.cpp
  DEPS qlm_test_x11 qlm_platform qlm_media PkgConfig::X11
  LABELS x11)
if(TARGET test_wallpaper)
  # One test runs the application's wallpaper-test.
  add_dependencies(test_wallpaper quillmaren)
endif()
