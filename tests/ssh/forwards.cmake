# Forwards, agent forwarding and exec streams: the records alone, and against a real sshd.
pallex_add_test(ssh_forward_records_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/forward_records_test.cpp LIBS pallex_ssh)
