# 1 GiB download and upload through OpenSSH's sftp-server on a socket pair: this
# client against OpenSSH's own sftp client on the same server.
if(TARGET pallex_sftp)
  add_executable(sftp_bench ${CMAKE_CURRENT_LIST_DIR}/sftp_bench.cpp)
  target_link_libraries(sftp_bench PRIVATE pallex_sftp)
endif()
