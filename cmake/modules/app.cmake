# The terminal modes: the signalling loop with its accept prompt, the self-tests and the command line.
qlm_module(app
  DEPS qlm_rtc_host qlm_rtc_controller qlm_foundation qlm_desktop qlm_media qlm_platform CLI11::CLI11
       Boost::headers spdlog::spdlog Threads::Threads)
# GCC 12 misreads the frame of a coroutine with by-value record parameters as a mismatched delete.
target_compile_options(qlm_app PRIVATE -Wno-mismatched-new-delete)

qlm_test(app
  SOURCES tests/app/prompt_test.cpp tests/app/loop_test.cpp tests/app/cli_test.cpp tests/app/startup_test.cpp
  DEPS qlm_test_net qlm_app
  ENV LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/app/lsan.supp)
if(TARGET test_app)
  # The start-up tests run the application itself.
  add_dependencies(test_app quillmaren)
endif()

qlm_test(selftest_shot
  SOURCES tests/app/shot_test.cpp
  DEPS qlm_test_x11 qlm_app PkgConfig::X11
  LABELS x11)
if(TARGET test_selftest_shot)
  # One test runs the application itself.
  add_dependencies(test_selftest_shot quillmaren)
endif()
