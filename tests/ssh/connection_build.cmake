# Building a connection: the jump-chain checks and the pre-connect script (no network).
pallex_add_test(ssh_connection_build_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_build_test.cpp
                LIBS pallex_ssh)
# The whole build of a host's connection against real sshd (a jump host and the target).
pallex_add_test(ssh_build_connection_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_connection_test.cpp
                LIBS pallex_ssh pallex_ssh_fixtures)
