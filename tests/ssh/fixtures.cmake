# The shared loopback peers themselves: sshd, the proxies.
pallex_add_test(ssh_fixture_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures_test.cpp LIBS pallex_ssh_fixtures)
