# Installed font families against a private fontconfig configuration.
pallex_add_test(desktop_font_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/font_families_test.cpp LIBS pallex_desktop)
