# The desktop GUI: start-up and native windows on SDL2 + OpenGL 3 + Dear ImGui, the application object
# and the frame. ImGui's SDL2 and OpenGL 3 back ends are compiled from the sources Debian ships.
find_package(OpenGL REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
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

qlm_module(gui
  DEPS qlm_backend qlm_foundation qlm_media qlm_platform qlm_imgui_backends PkgConfig::IMGUI PkgConfig::SDL2
       OpenGL::GL Threads::Threads)

qlm_test(gui
  SOURCES tests/gui/start_test.cpp tests/gui/app_test.cpp tests/gui/frame_test.cpp
  DEPS qlm_gui PkgConfig::X11
  # SDL's video set-up leaks from libraries it loads and unloads again, which no suppression can name.
  ENV ASAN_OPTIONS=detect_leaks=0
  LABELS x11)
if(TARGET test_gui)
  # One test runs the application itself.
  add_dependencies(test_gui quillmaren)
endif()
