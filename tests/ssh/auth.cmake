# Authentication, the agent and the vault.
pallex_add_test(ssh_vault_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/vault_test.cpp ${CMAKE_CURRENT_LIST_DIR}/vault_commands_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/auth_method_test.cpp
                LIBS pallex_ssh)

add_library(pallex_ssh_key_files STATIC ${CMAKE_CURRENT_LIST_DIR}/key_files.cpp)
target_link_libraries(pallex_ssh_key_files PUBLIC pallex_ssh_fixtures)

# Key files are outside input: their reader also runs under ASan/UBSan.
pallex_add_test(ssh_private_key_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/private_key_test.cpp LABELS parser LIBS pallex_ssh pallex_ssh_key_files)

add_library(pallex_ssh_login_session STATIC ${CMAKE_CURRENT_LIST_DIR}/login_session.cpp)
target_link_libraries(pallex_ssh_login_session PUBLIC pallex_ssh pallex_ssh_fixtures)

# The agent relay answers libssh from a thread of its own: these also run under ThreadSanitizer.
pallex_add_test(ssh_login_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp LABELS concurrency LIBS pallex_ssh_login_session pallex_ssh_key_files)

pallex_add_test(ssh_agent_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp LABELS concurrency LIBS pallex_ssh_login_session)
