# The desktop GUI: start-up and native windows on SDL2 + OpenGL 3 + Dear ImGui, the application object,
# the frame, the look (palette, fonts with the shaped Indic table texts, the layout of texts from
# outside with FriBidi and HarfBuzz, painters, embedded pictures)
# and the main window's wake and restore. ImGui's SDL2 and OpenGL 3 back ends are compiled from the
# sources Debian ships.
find_package(OpenGL REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FRIBIDI REQUIRED IMPORTED_TARGET fribidi)
set(QLM_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
add_library(qlm_imgui_backends STATIC ${QLM_IMGUI_BACKENDS}/imgui_impl_sdl.cpp
                                      ${QLM_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp)
target_include_directories(qlm_imgui_backends PUBLIC ${IMGUI_INCLUDEDIR}/backends)
# The packaged GL loader fills 54 entry points through a 53-slot view of its union; the last store
# lands in the union's named part, which is what it means, but the bounds check stops on it.
if(QLM_SANITIZE)
  target_compile_options(qlm_imgui_backends PRIVATE -fno-sanitize=bounds)
endif()
target_link_libraries(qlm_imgui_backends PUBLIC PkgConfig::IMGUI PkgConfig::SDL2 OpenGL::GL ${CMAKE_DL_LIBS})

# resources/*.png become one generated source of byte arrays.
file(GLOB QLM_PICTURES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*.png)
list(SORT QLM_PICTURES)
string(REPLACE ";" "|" QLM_PICTURE_ARGS "${QLM_PICTURES}")
set(QLM_PICTURES_CPP ${CMAKE_BINARY_DIR}/generated/gui/embedded_pictures.cpp)
add_custom_command(
  OUTPUT ${QLM_PICTURES_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${QLM_PICTURES_CPP} "-DINPUTS=${QLM_PICTURE_ARGS}"
          -P ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_pictures.cmake
  DEPENDS ${QLM_PICTURES} ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_pictures.cmake
  COMMENT "Embedding resources/*.png"
  VERBATIM)

# Its files each keep their own colours and text helpers under the same names, and several of them include
# the OpenGL loader against the system's GL headers, so they are not joined.
qlm_module(gui ALONE
  DEPS qlm_backend qlm_foundation qlm_media qlm_platform qlm_util qlm_imgui_backends PkgConfig::IMGUI
       PkgConfig::SDL2 PkgConfig::HARFBUZZ PkgConfig::FREETYPE PkgConfig::FRIBIDI OpenGL::GL Threads::Threads)
target_sources(qlm_gui PRIVATE ${QLM_PICTURES_CPP})

qlm_test(gui
  SOURCES tests/gui/start_test.cpp tests/gui/app_test.cpp tests/gui/frame_test.cpp tests/gui/floating_test.cpp
  DEPS qlm_test_x11 qlm_gui PkgConfig::X11
  # SDL's video set-up leaks from libraries it loads and unloads again, which no suppression can name.
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
if(TARGET test_gui)
  # One test runs the application itself.
  add_dependencies(test_gui quillmaren)
endif()

qlm_test(gui_look
  SOURCES tests/gui/look_test.cpp tests/gui/fonts_test.cpp tests/gui/painters_test.cpp tests/gui/peer_text_test.cpp
  DEPS qlm_gui PkgConfig::HARFBUZZ)

# The main window's wake and restore on private X servers (and under two window managers), the tray
# host check and the desktop-session helpers.
qlm_test(gui_platform
  SOURCES tests/gui/main_window_test.cpp tests/platform/desktop_session_test.cpp tests/platform/tray_test.cpp
  DEPS qlm_test_x11 qlm_gui qlm_platform qlm_media PkgConfig::X11 PkgConfig::SYSTEMD PkgConfig::SDL2
  # A test stands in for the main window with an SDL window; SDL's leaks are as in test_gui.
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
