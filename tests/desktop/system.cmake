# Host probes on loopback listeners, the shell list, key fingerprints with the real ssh-keygen.
pallex_add_test(desktop_system_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_probe_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_list_test.cpp ${CMAKE_CURRENT_LIST_DIR}/key_fingerprint_test.cpp LIBS pallex_desktop)
