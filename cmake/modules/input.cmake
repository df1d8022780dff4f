# Input events: the record, the command launcher, and the playback through XTEST.
qlm_module(input SOURCES src/input.cpp DEPS nlohmann_json::nlohmann_json)

qlm_module(launcher SOURCES src/launcher.cpp DEPS qlm_input Threads::Threads)

qlm_test(input SOURCES tests/input/input_test.cpp DEPS qlm_input)

qlm_test(launcher SOURCES tests/inject/launcher_test.cpp DEPS qlm_launcher)

qlm_module(inject
  SOURCES src/inject.cpp src/platform/xtest.cpp
  DEPS qlm_input qlm_launcher qlm_capture PkgConfig::X11)

qlm_test(inject SOURCES tests/inject/inject_test.cpp DEPS qlm_inject)

# A plain X client that reports the input it receives, for the tests that inject under Xvfb.
if(QLM_TESTS)
  add_executable(qlm_x_receiver tests/support/x_receiver.cpp)
  qlm_project_flags(qlm_x_receiver)
  target_link_libraries(qlm_x_receiver PRIVATE PkgConfig::X11)
endif()

qlm_test(inject_x
  SOURCES tests/inject/inject_x_test.cpp tests/support/x_receiver_client.cpp tests/support/x11.cpp
  DEPS qlm_inject
  LABELS x11)
if(QLM_TESTS)
  add_dependencies(test_inject_x qlm_x_receiver quillmaren)
  target_compile_definitions(test_inject_x PRIVATE
    QLM_X_RECEIVER="$<TARGET_FILE:qlm_x_receiver>" QLM_APP="$<TARGET_FILE:quillmaren>")
endif()
