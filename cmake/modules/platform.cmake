# The stand-ins for the Windows facilities: the X11 screen, input, clipboard, top-level window and
# key watch bodies in x11/, the sound server, secrets at rest, start at logon, message boxes, the service
# entry, the wallpaper, the tray, the desktop session (theme, identity) and the installed fonts.
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
qlm_module(platform_x11 DIR platform/x11 DEPS PkgConfig::X11 PkgConfig::XKBCOMMON Threads::Threads)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
qlm_module(platform
  DEPS qlm_platform_x11 PkgConfig::PULSE PkgConfig::SODIUM PkgConfig::SDL2 Threads::Threads)
# The tray and session libraries stay behind platform's own headers: their include paths are not
# handed on to the folders above.
target_link_libraries(qlm_platform PRIVATE PkgConfig::GTK3 PkgConfig::APPINDICATOR PkgConfig::NOTIFY
                      PkgConfig::SYSTEMD PkgConfig::FONTCONFIG)

qlm_test(platform
  SOURCES tests/platform/secret_test.cpp tests/platform/autostart_test.cpp tests/platform/single_instance_test.cpp
  DEPS qlm_platform qlm_foundation)
