# The signalling messages and the input-event record; the rendezvous server shares them.
qlm_module(protocol DEPS nlohmann_json::nlohmann_json)

qlm_test(protocol SOURCES tests/protocol/signaling_test.cpp tests/protocol/input_test.cpp DEPS qlm_protocol)
