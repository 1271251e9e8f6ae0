# Remote change watching: the agent on a real sshd, its command line and start request.
pallex_add_test(sync_watch_protocol_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_protocol_test.cpp
                LIBS pallex_sync LABELS parser)
pallex_add_test(sync_watch_agent_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_agent_test.cpp
                LIBS pallex_sync pallex_ssh_session_fixture)
# The remote watch driver: polls, incremental rescans and full scans on a real sshd.
pallex_add_test(sync_remote_watch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_watch_test.cpp
                LIBS pallex_sync pallex_ssh_session_fixture)
