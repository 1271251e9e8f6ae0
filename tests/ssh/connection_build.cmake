# Building a connection: the jump-chain checks and the pre-connect script (no network).
pallex_add_test(ssh_connection_build_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_build_test.cpp
                LIBS pallex_ssh)
