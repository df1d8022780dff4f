# File transfer on the "files" channel: the controller's sender and the host's receiver.
qlm_module(rtc_files
  SOURCES src/rtc/files.cpp
  DEPS qlm_rtc qlm_webrtc qlm_clipboard qlm_foundation qlm_input Boost::headers nlohmann_json::nlohmann_json)

qlm_test(rtc_files
  SOURCES tests/files/receiver_test.cpp tests/files/sender_test.cpp tests/files/hooks_test.cpp
  DEPS qlm_rtc_files)

# Sender and receiver over a real data channel. GLib keeps one start-up block for good; a small
# quarantine keeps freed chunks from counting as the sender's resident memory.
qlm_test(rtc_files_channel
  SOURCES tests/files/channel_test.cpp
  DEPS qlm_rtc_files
  ENV ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=4)

qlm_bench(files SOURCES bench/files.cpp DEPS qlm_rtc_files)
