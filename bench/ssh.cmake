# Connect, authenticate with a key and run `true` against one loopback sshd:
# this client against OpenSSH's ssh, in paired rounds.
if(TARGET pallex_ssh AND TARGET pallex_ssh_fixtures)
  add_executable(ssh_connect_bench ${CMAKE_CURRENT_LIST_DIR}/ssh_connect_bench.cpp)
  target_link_libraries(ssh_connect_bench PRIVATE pallex_ssh pallex_ssh_fixtures)
endif()
