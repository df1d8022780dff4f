qlm_module(i18n SOURCES src/i18n.cpp)

qlm_test(i18n SOURCES tests/i18n/i18n_test.cpp DEPS qlm_i18n)
