# The stand-ins for the Windows facilities: the X11 screen, input and clipboard bodies in x11/, the
# sound server, secrets at rest, start at logon, message boxes, the service entry and the wallpaper.
qlm_module(platform_x11 DIR platform/x11 DEPS PkgConfig::X11 Threads::Threads)
qlm_module(platform
  DEPS qlm_platform_x11 PkgConfig::PULSE PkgConfig::SODIUM PkgConfig::SDL2 Threads::Threads)

qlm_test(platform
  SOURCES tests/platform/secret_test.cpp tests/platform/autostart_test.cpp
  DEPS qlm_platform qlm_foundation)
