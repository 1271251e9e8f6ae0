# Tree scans, compares and the guard of sync transfers against a real sshd on
# loopback; the rule decisions as a table.
pallex_add_test(sync_decision_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/decisions_test.cpp LIBS pallex_sync)
pallex_add_test(sync_scan_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp
                LIBS pallex_sync pallex_ssh_session_fixture pallex_sftp_test_support LABELS concurrency)
pallex_add_test(sync_guard_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/guard_test.cpp LIBS pallex_sync pallex_ssh_session_fixture)
pallex_add_test(sync_compare_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/compare_folders_test.cpp
                LIBS pallex_sync pallex_ssh_session_fixture LABELS concurrency)
pallex_add_test(sync_apply_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/apply_test.cpp
                LIBS pallex_sync pallex_ssh_session_fixture LABELS concurrency)
# The program killed with SIGKILL in the middle of applies, both ways.
add_test(NAME sync_apply_harness_kill COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/apply_harness_test.py
         $<TARGET_FILE:pallex-harness>)
set_tests_properties(sync_apply_harness_kill PROPERTIES TIMEOUT 300)
# The program's input ended in the middle of applies: it exits within seconds.
add_test(NAME sync_apply_harness_exit COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/apply_harness_test.py
         $<TARGET_FILE:pallex-harness> exit)
set_tests_properties(sync_apply_harness_exit PROPERTIES TIMEOUT 300)
# A rule's run on real folders and a real sshd with python3 for the watch agent.
pallex_add_test(sync_rule_run_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_run_test.cpp
                LIBS pallex_sync pallex_ssh_session_fixture LABELS concurrency)
# The program killed with SIGKILL in the middle of a rule's runs, ten times.
add_test(NAME sync_rule_run_harness_kill COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/rule_run_harness_test.py
         $<TARGET_FILE:pallex-harness>)
set_tests_properties(sync_rule_run_harness_kill PROPERTIES TIMEOUT 300)
# A watched rule's idle scheduler ticks (one minute of them, the scheduler's
# period being fixed) and odd remotes, counted on the sshd's log and read from
# sftp-sync.jsonl.
pallex_add_test(sync_rule_watch_run_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_watch_run_test.cpp
                LIBS pallex_sync pallex_ssh_session_fixture TIMEOUT 90)
