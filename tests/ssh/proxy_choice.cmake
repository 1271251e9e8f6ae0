# Which proxy a connection uses: the page's rules and profiles, and the system proxy from the environment.
pallex_add_test(ssh_proxy_choice_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_choice_test.cpp
                LIBS pallex_ssh LABELS parser)
