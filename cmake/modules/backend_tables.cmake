# The backend's tables: what it does with each signalling message and each command of the GUI, through
# the whole backend and through each piece alone.
qlm_test(backend_tables
  SOURCES tests/backend/messages_test.cpp tests/backend/commands_test.cpp tests/backend/pieces_test.cpp
  DEPS qlm_test_net qlm_backend)
