# Clipboard text sync and file lists on the X CLIPBOARD selection (owner thread of the process).
qlm_module(clipboard
  SOURCES src/clipboard.cpp src/clipboard_files.cpp src/platform/x11_clipboard.cpp
  DEPS qlm_capture qlm_webrtc qlm_input PkgConfig::X11 Boost::headers Threads::Threads)

# Each X test starts an X server of its own; xclip plays the other program.
qlm_test(clipboard
  SOURCES tests/clipboard/sync_test.cpp tests/clipboard/x_clipboard_test.cpp tests/support/x11.cpp
  DEPS qlm_clipboard qlm_selftest PkgConfig::X11
  LABELS x11)
if(TARGET test_clipboard)
  add_dependencies(test_clipboard quillmaren)
endif()

# Two syncs over a real data channel. GLib keeps one start-up block for good, hence no leak check.
qlm_test(clipboard_channel
  SOURCES tests/clipboard/channel_test.cpp
  DEPS qlm_clipboard
  ENV ASAN_OPTIONS=detect_leaks=0)
