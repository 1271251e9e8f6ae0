# Session recordings: the per-chunk formats, and the recorder with its commands.
pallex_add_test(terminal_recording_format_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_format_test.cpp LIBS pallex_terminal LABELS parser)
pallex_add_test(terminal_recorder_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_test.cpp LIBS pallex_terminal LABELS concurrency)
