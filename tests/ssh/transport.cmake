# The proxy clients against scripted proxies; the transport against real sshd and proxies.
pallex_add_test(ssh_proxy_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp LIBS pallex_ssh LABELS parser)
pallex_add_test(ssh_transport_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
                LIBS pallex_ssh pallex_ssh_fixtures LABELS concurrency)
# Transport and login together: every method directly and through every proxy kind.
pallex_add_test(ssh_end_to_end_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/end_to_end_test.cpp
                LIBS pallex_ssh pallex_ssh_fixtures)
