# Self-test commands; each command's module joins DEPS when its command lands.
qlm_module(selftest
  SOURCES src/selftest.cpp
  DEPS qlm_capture qlm_capture_dxgi qlm_clipboard qlm_inject)

qlm_test(selftest_shot
  SOURCES tests/capture/shot_test.cpp tests/support/x11.cpp
  DEPS qlm_selftest PkgConfig::X11
  LABELS x11)
if(TARGET test_selftest_shot)
  # One test runs the application itself.
  add_dependencies(test_selftest_shot quillmaren)
endif()
