# The connection manager: a pass's decisions against a fake session layer.
pallex_add_test(ssh_manager_decision_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_decisions_test.cpp
                LIBS pallex_ssh)
# A host's supervisor against real sshd behind a relay that cuts or freezes connections.
pallex_add_test(ssh_supervisor_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor_test.cpp
                LABELS concurrency LIBS pallex_ssh pallex_ssh_fixtures)
