# The viewer's per-frame scaling cost.
qlm_bench(viewer_resize SOURCES bench/viewer_resize.cpp DEPS qlm_app)
