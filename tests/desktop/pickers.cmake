# Native pickers: a scripted dialog provider, and one smoke test of GTK's file chooser under Xvfb.
pallex_add_test(desktop_picker_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/pickers_test.cpp LIBS pallex_desktop)
if(TARGET pallex_platform_gui)
  pallex_add_test(desktop_picker_gui_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/pickers_gui_test.cpp
    LIBS pallex_desktop pallex_platform_gui)
  pkg_check_modules(PICKER_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  target_link_libraries(desktop_picker_gui_tests PRIVATE PkgConfig::PICKER_TEST_GTK)
endif()
