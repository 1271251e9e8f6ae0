# Jump chains through three real sshd on 127.0.0.1, .2 and .3.
pallex_add_test(ssh_hop_chain_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/hop_chain_test.cpp
                LIBS pallex_ssh pallex_ssh_fixtures LABELS concurrency)
