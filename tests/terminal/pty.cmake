# Local shells: the pseudo-terminal layer, launch, integrations and sessions.
set(pty_test_dir ${CMAKE_CURRENT_LIST_DIR})
# Real shells in real terminals driven through the pseudo-terminal layer (reader, drain, killer threads).
pallex_add_test(shell_integration_tests SOURCES ${pty_test_dir}/shell_integration_test.cpp ${pty_test_dir}/shell_in_pty.cpp LIBS pallex_terminal LABELS concurrency)
# The pty commands end to end: reader, exit waiter, pump and command threads.
pallex_add_test(pty_session_tests SOURCES ${pty_test_dir}/pty_session_test.cpp LIBS pallex_terminal LABELS concurrency)
pallex_add_test(shell_launch_tests SOURCES ${pty_test_dir}/shell_launch_test.cpp ${pty_test_dir}/powershell_integration_test.cpp LIBS pallex_terminal)
target_compile_definitions(shell_launch_tests PRIVATE PALLEX_GOLDEN_DIR="${pty_test_dir}/golden")
