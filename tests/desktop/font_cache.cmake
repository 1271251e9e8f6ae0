# The font cache against a local HTTPS server with a certificate the test makes.
pallex_add_test(desktop_font_cache_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/font_cache_test.cpp LIBS pallex_desktop)
target_compile_definitions(desktop_font_cache_tests PRIVATE PALLEX_HTTPS_SERVER="${CMAKE_CURRENT_LIST_DIR}/https_server.py")
