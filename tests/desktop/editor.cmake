# Editor scratch files, preview reads, the shell-word splitter and external editors.
pallex_add_test(desktop_editor_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/editor_test.cpp LIBS pallex_desktop)
