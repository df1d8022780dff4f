# The home card, the settings view with its form rows, and feedback and diagnostics: the tables and
# the views on a headless ImGui context, the submissions against a scripted loopback server and our
# own rendezvous server.
qlm_test(gui_card
  SOURCES tests/gui/card_test.cpp tests/gui/settings_view_test.cpp tests/gui/settings_feedback_test.cpp
          tests/support/fake_http.cpp
  DEPS qlm_gui qlm_test_rendezvous Boost::headers SQLite::SQLite3)
