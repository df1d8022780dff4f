# The main window's wake and restore, ahead of the desktop GUI library: only this file of src/gui is
# built here, so the folder is listed by hand instead of globbed.
add_library(qlm_gui_window STATIC ${CMAKE_SOURCE_DIR}/src/gui/main_window.cpp)
qlm_project_flags(qlm_gui_window)
target_link_libraries(qlm_gui_window PUBLIC qlm_platform qlm_util Threads::Threads)
set_property(GLOBAL APPEND PROPERTY QLM_MODULES qlm_gui_window)
