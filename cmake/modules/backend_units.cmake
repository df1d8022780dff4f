# Table tests of the GUI backend's pure pieces: the shared record, the readers, the sinks and commands.
qlm_test(backend_units
  SOURCES tests/backend/state_test.cpp tests/backend/readers_test.cpp tests/backend/sinks_test.cpp
          tests/backend/command_test.cpp
  DEPS qlm_backend qlm_foundation Boost::headers nlohmann_json::nlohmann_json)
