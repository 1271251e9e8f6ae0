# Sessions, channels and exec against a real sshd and dropbear (and a relay that cuts, freezes or holds the stream).
add_library(pallex_ssh_session_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/session_fixture.cpp)
target_link_libraries(pallex_ssh_session_fixture PUBLIC pallex_ssh pallex_ssh_fixtures)

pallex_add_test(ssh_session_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp ${CMAKE_CURRENT_LIST_DIR}/exec_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/fresh_channel_test.cpp
                LABELS concurrency LIBS pallex_ssh_session_fixture)
