# Interactive shell channels of panes against a real sshd.
pallex_add_test(ssh_shell_channel_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_channel_test.cpp
                LABELS concurrency LIBS pallex_ssh_session_fixture)
