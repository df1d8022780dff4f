# The chat panel, the alerts (sounds from the freedesktop theme over the sound server, toasts, the
# remote-session warning) and the incoming-request and incoming-call windows.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# The platform library is defined by a later fragment; the sound player's libraries join it then.
cmake_language(DEFER CALL target_link_libraries qlm_platform PRIVATE PkgConfig::PULSE_SIMPLE PkgConfig::SNDFILE)
