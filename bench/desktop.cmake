# Local file operations against the system's tools on the same trees:
# fs_list against `ls -la` (100,000 entries), fs_delete_with_progress against `rm -rf` (100,000 files).
if(TARGET pallex_desktop)
  add_executable(desktop_fs_bench ${CMAKE_CURRENT_LIST_DIR}/desktop_fs_bench.cpp)
  target_link_libraries(desktop_fs_bench PRIVATE pallex_desktop)
endif()
