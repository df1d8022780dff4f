# The GUI backend: session orchestration for the desktop mode, its shared record, commands and calls.
qlm_module(backend
  DEPS qlm_rtc_host qlm_rtc_controller qlm_rtc qlm_foundation qlm_media qlm_platform Boost::headers
       nlohmann_json::nlohmann_json spdlog::spdlog Threads::Threads)
# GCC 12 misreads the frame of a coroutine with by-value record parameters as a mismatched delete.
target_compile_options(qlm_backend PRIVATE -Wno-mismatched-new-delete)

# The backend against a scripted signalling server with recording sessions, audio and windows.
qlm_test(backend
  SOURCES tests/backend/loop_test.cpp tests/backend/calls_test.cpp
  DEPS qlm_test_net qlm_backend)
