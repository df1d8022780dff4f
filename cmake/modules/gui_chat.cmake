# The chat panel, the alerts (sounds from the freedesktop theme over the sound server, toasts, the
# remote-session warning) and the incoming-request and incoming-call windows.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# The platform library is defined by a later fragment; the sound player's libraries join it then.
cmake_language(DEFER CALL target_link_libraries qlm_platform PRIVATE PkgConfig::PULSE_SIMPLE PkgConfig::SNDFILE)

qlm_test(gui_chat
  SOURCES tests/gui/chat_panel_test.cpp tests/gui/chat_alerts_test.cpp tests/gui/chat_incoming_test.cpp
  DEPS qlm_gui)

# The chat as a user drives it, read off the screen: the GUI controlling a terminal host through our
# rendezvous server, under openbox, with real X input.
qlm_test(gui_chat_e2e
  SOURCES tests/gui/chat_e2e_test.cpp
  DEPS qlm_test_e2e qlm_test_x11 qlm_test_rendezvous qlm_media qlm_platform PkgConfig::X11 PkgConfig::HARFBUZZ
       PkgConfig::FREETYPE
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS e2e)
if(TARGET test_gui_chat_e2e)
  add_dependencies(test_gui_chat_e2e quillmaren quillmaren-rendezvous)
endif()

# The player against the private sound server of scripts/run-in-env.
qlm_test(platform_sound
  SOURCES tests/platform/sound_test.cpp
  DEPS qlm_platform qlm_media
  LOCKS pulse)
