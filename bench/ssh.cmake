# Connect, authenticate with a key and run `true` against one loopback sshd:
# this client against OpenSSH's ssh, in paired rounds.
if(TARGET pallex_ssh AND TARGET pallex_ssh_fixtures)
  add_executable(ssh_connect_bench ${CMAKE_CURRENT_LIST_DIR}/ssh_connect_bench.cpp)
  target_link_libraries(ssh_connect_bench PRIVATE pallex_ssh pallex_ssh_fixtures)
endif()

# Bulk data over real SSH against OpenSSH's clients on one loopback sshd (one
# cipher for both), directly and through a relay that makes a 50 ms round trip:
# an exec channel against `ssh host cat`, and SFTP sessions against `sftp -b`
# (transfers, and listing a folder of 10,000 files against `ls -l`).
if(TARGET pallex_sftp AND TARGET pallex_ssh_fixtures)
  add_library(pallex_ssh_bench_peers STATIC ${CMAKE_CURRENT_LIST_DIR}/ssh_bench_peers.cpp)
  target_link_libraries(pallex_ssh_bench_peers PUBLIC pallex_ssh pallex_ssh_fixtures)
  add_executable(ssh_exec_bench ${CMAKE_CURRENT_LIST_DIR}/ssh_exec_bench.cpp)
  target_link_libraries(ssh_exec_bench PRIVATE pallex_ssh_bench_peers)
  add_executable(sftp_ssh_bench ${CMAKE_CURRENT_LIST_DIR}/sftp_ssh_bench.cpp)
  target_link_libraries(sftp_ssh_bench PRIVATE pallex_ssh_bench_peers pallex_sftp)
  # Folder trees uploaded through the transfer queue, against lftp's mirror
  # --parallel=4 and rclone copy over SFTP, with `rsync -a -e ssh` beside.
  add_executable(tree_upload_bench ${CMAKE_CURRENT_LIST_DIR}/tree_upload_bench.cpp)
  target_link_libraries(tree_upload_bench PRIVATE pallex_ssh_bench_peers pallex_sftp)
  # Folder trees down through the transfer queue against lftp's mirror
  # --parallel=4 and rclone copy over SFTP (and rsync beside them).
  add_executable(folder_download_bench ${CMAKE_CURRENT_LIST_DIR}/folder_download_bench.cpp)
  target_link_libraries(folder_download_bench PRIVATE pallex_ssh_bench_peers pallex_sftp)
  # 1,000 separate small downloads, one transfer each, against one `sftp -b` batch of the same gets.
  add_executable(small_downloads_bench ${CMAKE_CURRENT_LIST_DIR}/small_downloads_bench.cpp)
  target_link_libraries(small_downloads_bench PRIVATE pallex_ssh_bench_peers pallex_sftp)
  # A pane's output path (channel, task, buffer, pump, acknowledging consumer)
  # against `ssh -tt host cat file` read raw.
  # Typing into a pane, keystroke to echo, against `ssh -tt host cat` run in a PTY here.
  add_executable(ssh_shell_bench ${CMAKE_CURRENT_LIST_DIR}/ssh_shell_bench.cpp)
  target_link_libraries(ssh_shell_bench PRIVATE pallex_ssh_bench_peers util)
endif()

# 1 GiB through a local forward: ours against OpenSSH's ssh -L to the same sink, in paired rounds.
if(TARGET pallex_ssh_session_fixture)
  add_executable(ssh_forward_bench ${CMAKE_CURRENT_LIST_DIR}/ssh_forward_bench.cpp)
  target_link_libraries(ssh_forward_bench PRIVATE pallex_ssh_session_fixture)
  target_include_directories(ssh_forward_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/ssh)
endif()
