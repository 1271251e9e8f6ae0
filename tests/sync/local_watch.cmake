# A rule's local change watching on real folders.
pallex_add_test(sync_local_watch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_watch_test.cpp
                LIBS pallex_sync LABELS concurrency)
