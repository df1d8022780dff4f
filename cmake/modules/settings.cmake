qlm_module(i18n SOURCES src/i18n.cpp)

# User settings with their platform pieces: password protection at rest and start at logon.
qlm_module(settings
  SOURCES src/settings.cpp src/platform/secret.cpp src/platform/autostart.cpp
  DEPS qlm_foundation PkgConfig::SODIUM)

qlm_test(i18n SOURCES tests/i18n/i18n_test.cpp DEPS qlm_i18n)

qlm_test(settings
  SOURCES tests/settings/settings_test.cpp tests/settings/secret_test.cpp tests/settings/autostart_test.cpp
  DEPS qlm_settings)
