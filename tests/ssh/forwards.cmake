# Forwards, agent forwarding and exec streams: the records alone, and against a real sshd.
pallex_add_test(ssh_forward_records_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/forward_records_test.cpp LIBS pallex_ssh)
pallex_add_test(ssh_forwarding_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/forwarding_test.cpp
                LABELS concurrency LIBS pallex_ssh_session_fixture)
