# The host's desktop: input playback, the command launcher, clipboard text and file lists.
qlm_module(desktop DEPS qlm_media qlm_protocol qlm_platform Boost::headers Threads::Threads)

qlm_test(launcher SOURCES tests/desktop/launcher_test.cpp DEPS qlm_desktop)
qlm_test(inject SOURCES tests/desktop/inject_test.cpp DEPS qlm_desktop)

qlm_test(inject_x
  SOURCES tests/desktop/inject_x_test.cpp
  DEPS qlm_test_x11 qlm_desktop
  LABELS x11)
if(QLM_TESTS)
  add_dependencies(test_inject_x qlm_x_receiver quillmaren)
  target_compile_definitions(test_inject_x PRIVATE
    QLM_X_RECEIVER="$<TARGET_FILE:qlm_x_receiver>" QLM_APP="$<TARGET_FILE:quillmaren>")
endif()

# Each X test starts an X server of its own; xclip plays the other program.
qlm_test(clipboard
  SOURCES tests/desktop/clipboard_sync_test.cpp tests/desktop/x_clipboard_test.cpp
  DEPS qlm_test_x11 qlm_desktop qlm_app PkgConfig::X11
  LABELS x11)
if(TARGET test_clipboard)
  add_dependencies(test_clipboard quillmaren)
endif()
