# The known_hosts text and file: patterns, listing ids, lookup (plain and hashed), rewrites.
pallex_add_test(ssh_known_hosts_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/known_hosts_test.cpp
                LIBS pallex_ssh pallex_ssh_fixtures LABELS parser)
