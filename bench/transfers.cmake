# The transfer journal with 10,000 transfers: one save, a status call and the
# full list, against Python's json module doing the same work on the same
# document; and how long the main thread's calls wait while other threads save.
if(TARGET pallex_sftp)
  add_executable(transfer_journal_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_journal_bench.cpp)
  target_link_libraries(transfer_journal_bench PRIVATE pallex_sftp)
endif()
