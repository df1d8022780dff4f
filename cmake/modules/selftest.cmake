# Self-test commands; each command's module joins DEPS when its command lands.
qlm_module(selftest
  SOURCES src/selftest.cpp
  DEPS qlm_capture qlm_capture_dxgi)
