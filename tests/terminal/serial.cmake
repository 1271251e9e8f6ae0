# Serial ports: the port layer and the serial terminal commands, on socat pty pairs.
pallex_add_test(terminal_serial_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_port_test.cpp ${CMAKE_CURRENT_LIST_DIR}/serial_commands_test.cpp
  LIBS pallex_terminal
  LABELS concurrency)
