# The rule journal: saving a rule whose baseline holds 200,000 paths, against
# python3 writing the same document the same way, and what listing the rules
# and the owner test wait meanwhile.
if(TARGET pallex_sync)
  add_executable(sync_journal_bench ${CMAKE_CURRENT_LIST_DIR}/sync_journal_bench.cpp)
  target_link_libraries(sync_journal_bench PRIVATE pallex_sync)
endif()

# A folder compare of 100,000 equal files in 5,000 folders against the loopback
# sshd, directly and through a 50 ms round-trip relay, beside `rsync -an
# --delete -e ssh` of the same trees; and the same compare through the page
# bridge, its reply delivered as the page receives it, and through the harness.
if(TARGET pallex_app AND TARGET pallex_sync AND TARGET pallex_ssh_bench_peers AND TARGET pallex-harness)
  add_executable(sync_compare_bench ${CMAKE_CURRENT_LIST_DIR}/sync_compare_bench.cpp)
  target_link_libraries(sync_compare_bench PRIVATE pallex_app pallex_sync pallex_ssh_bench_peers)
  target_compile_definitions(sync_compare_bench PRIVATE PALLEX_HARNESS_PATH="$<TARGET_FILE:pallex-harness>")
  add_dependencies(sync_compare_bench pallex-harness)
endif()

# Applying a plan of 2,000 new small files, and a two-way rule's first run on
# them, beside `rsync -a -e ssh` and `rclone copy` over SFTP.
if(TARGET pallex_sync AND TARGET pallex_ssh_bench_peers)
  add_executable(sync_apply_bench ${CMAKE_CURRENT_LIST_DIR}/sync_apply_bench.cpp)
  target_link_libraries(sync_apply_bench PRIVATE pallex_sync pallex_ssh_bench_peers)
endif()

# The change-to-synced time of a two-way rule under the program's scheduler,
# local edits and remote edits (the watch agent on the loopback sshd).
if(TARGET pallex_sync AND TARGET pallex_ssh_bench_peers)
  add_executable(sync_rule_latency_bench ${CMAKE_CURRENT_LIST_DIR}/sync_rule_latency_bench.cpp)
  target_link_libraries(sync_rule_latency_bench PRIVATE pallex_sync pallex_ssh_bench_peers)
endif()

# A working day compressed into some minutes: separate transfers, compares
# and applies, a two-way rule's runs; what the process writes and keeps.
if(TARGET pallex_sync AND TARGET pallex_ssh_bench_peers)
  add_executable(working_day_bench ${CMAKE_CURRENT_LIST_DIR}/working_day_bench.cpp)
  target_link_libraries(working_day_bench PRIVATE pallex_sync pallex_ssh_bench_peers)
endif()
