# The page's connection commands and the settings resync, against a stand-in
# supervisor that settles every change at once (the real one runs in the sshd tests).
pallex_add_test(ssh_connection_commands_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_commands_test.cpp
                LIBS pallex_app LABELS concurrency)

# Black-box, through the harness, against real sshd: hosts and settings writes, then a pane.
add_test(NAME ssh_connection_harness_hosts
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/connection_harness_test.py $<TARGET_FILE:pallex-harness> hosts)
set_tests_properties(ssh_connection_harness_hosts PROPERTIES TIMEOUT 300)
add_test(NAME ssh_connection_harness_pane
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/connection_harness_test.py $<TARGET_FILE:pallex-harness> pane)
set_tests_properties(ssh_connection_harness_pane PROPERTIES TIMEOUT 300)
