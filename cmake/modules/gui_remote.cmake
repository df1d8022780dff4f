# The remote-screen windows: picture, input, files, screenshots (PNG through libpng), toolbar and menu.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(qlm_gui PRIVATE PkgConfig::LIBPNG)
