# The desktop GUI's shared look: palette and theme, fonts with the shaped Indic table texts, the
# painters and the embedded pictures. The GUI shell's library takes these sources over.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
find_package(OpenGL REQUIRED)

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

add_library(qlm_gui_look STATIC
  src/gui/look.cpp src/gui/fonts.cpp src/gui/painters.cpp src/gui/pictures.cpp ${QLM_PICTURES_CPP})
qlm_project_flags(qlm_gui_look)
target_link_libraries(qlm_gui_look PUBLIC qlm_foundation PkgConfig::IMGUI
  PRIVATE PkgConfig::HARFBUZZ PkgConfig::FREETYPE OpenGL::GL Threads::Threads)

qlm_test(gui_look
  SOURCES tests/gui/look_test.cpp tests/gui/fonts_test.cpp tests/gui/painters_test.cpp
  DEPS qlm_gui_look PkgConfig::HARFBUZZ)
