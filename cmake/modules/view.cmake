# The viewer window of `connect`: the SDL event loop with its wake-up, input mapping, drawing.
qlm_module(view DEPS qlm_media qlm_foundation qlm_protocol PkgConfig::SDL2 Boost::headers)

qlm_test(viewer
  SOURCES tests/view/input_map_test.cpp tests/view/draw_test.cpp tests/view/viewer_test.cpp
  DEPS qlm_test_x11 qlm_test_pictures qlm_view PkgConfig::X11
  # SDL's video set-up leaks from libraries it loads and unloads again, which no suppression can name.
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)

# The viewer's per-frame scaling cost.
qlm_bench(viewer_resize SOURCES bench/viewer_resize.cpp DEPS qlm_test_pictures qlm_media)
if(TARGET bench_viewer_resize)
  target_include_directories(bench_viewer_resize PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
