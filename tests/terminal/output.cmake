# Terminal output: incremental UTF-8 decoding, the output ring, the pump and its commands.
pallex_add_test(terminal_utf8_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_decode_test.cpp LIBS pallex_core LABELS parser)
pallex_add_test(terminal_output_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_buffer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/output_pump_test.cpp LIBS pallex_terminal LABELS concurrency)
