# Two GUI backends in one process holding real sessions through the rendezvous server on loopback, on an
# X screen of their own and the private PulseAudio. The fixture's server is defined in another fragment;
# CMake resolves the names at the end.
qlm_test(backend_e2e
  SOURCES tests/backend/e2e_test.cpp
  DEPS qlm_test_x11 qlm_backend qlm_test_rendezvous qlm_media PkgConfig::X11
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11
  LOCKS pulse)
if(TARGET test_backend_e2e)
  add_dependencies(test_backend_e2e quillmaren-rendezvous)
endif()
