# Interactive shell channels of panes against a real sshd.
pallex_add_test(ssh_shell_channel_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_channel_test.cpp
                LABELS concurrency LIBS pallex_ssh_session_fixture)

# Black-box, through the harness: however a pane's session ends, its shell's
# foreground job ends on the host, for bash, zsh and fish, on sshd, on dropbear
# and in a local terminal.
foreach(where sshd dropbear local)
  add_test(NAME session_end_harness_${where}
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/session_end_harness_test.py $<TARGET_FILE:pallex-harness> ${where})
  set_tests_properties(session_end_harness_${where} PROPERTIES TIMEOUT 300)
endforeach()
