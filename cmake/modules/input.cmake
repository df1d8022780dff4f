# Input events: the record, the command launcher, and the playback through XTEST.
qlm_module(input SOURCES src/input.cpp DEPS nlohmann_json::nlohmann_json)

qlm_module(launcher SOURCES src/launcher.cpp DEPS qlm_input Threads::Threads)

qlm_test(input SOURCES tests/input/input_test.cpp DEPS qlm_input)

qlm_test(launcher SOURCES tests/inject/launcher_test.cpp DEPS qlm_launcher)
