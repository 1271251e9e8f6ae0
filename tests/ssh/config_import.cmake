# The client configuration import: the reader on config snippets, checked against `ssh -G`, and the command.
pallex_add_test(ssh_config_import_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_import_test.cpp
                LIBS pallex_ssh LABELS parser)
