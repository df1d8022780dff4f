qlm_module(jitter SOURCES src/jitter.cpp)

qlm_test(jitter SOURCES tests/jitter/reorder_test.cpp DEPS qlm_jitter)
