# The home card, the settings view with its form rows, and feedback and diagnostics: the tables and
# the views on a headless ImGui context, the submissions against a scripted loopback server and our
# own rendezvous server.
qlm_test(gui_card
  SOURCES tests/gui/card_test.cpp tests/gui/settings_view_test.cpp tests/gui/settings_feedback_test.cpp
  DEPS qlm_test_net qlm_gui qlm_test_rendezvous Boost::headers SQLite::SQLite3)

# The real program on a private X server, driven with xdotool and read back with xclip.
qlm_test(gui_card_x
  SOURCES tests/gui/card_x_test.cpp
  DEPS qlm_test_x11 qlm_test_net qlm_gui qlm_media qlm_test_rendezvous PkgConfig::X11 SQLite::SQLite3 Boost::headers
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
if(TARGET test_gui_card_x)
  add_dependencies(test_gui_card_x quillmaren)
endif()
