# Forwards, agent forwarding and exec streams: the records alone, and against a real sshd.
pallex_add_test(ssh_forward_records_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/forward_records_test.cpp LIBS pallex_ssh)
pallex_add_test(ssh_forwarding_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/forwarding_test.cpp
                LABELS concurrency LIBS pallex_ssh_session_fixture)
pallex_add_test(ssh_port_forward_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_forward_test.cpp
                LABELS concurrency LIBS pallex_ssh_session_fixture)
pallex_add_test(ssh_sshd_fix_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sshd_fix_test.cpp LIBS pallex_ssh_session_fixture)
pallex_add_test(ssh_host_forward_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_forward_test.cpp
                LABELS concurrency LIBS pallex_ssh_session_fixture)
