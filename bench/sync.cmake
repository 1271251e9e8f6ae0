# The rule journal: saving a rule whose baseline holds 200,000 paths, against
# python3 writing the same document the same way, and what listing the rules
# and the owner test wait meanwhile.
if(TARGET pallex_sync)
  add_executable(sync_journal_bench ${CMAKE_CURRENT_LIST_DIR}/sync_journal_bench.cpp)
  target_link_libraries(sync_journal_bench PRIVATE pallex_sync)
endif()
