# The host registry, the wanted-state changes and the publishing of connection state.
pallex_add_test(ssh_host_registry_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_registry_test.cpp
                LIBS pallex_ssh LABELS concurrency)
