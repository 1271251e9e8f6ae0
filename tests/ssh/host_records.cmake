# Host profiles, PaneSpec and ForwardSpec records read from the page's JSON; the stored host list.
pallex_add_test(ssh_host_records_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_records_test.cpp
                LIBS pallex_ssh LABELS parser)
