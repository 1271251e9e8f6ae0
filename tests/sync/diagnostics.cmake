# The sync diagnostics log.
pallex_add_test(sync_diagnostics_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostics_test.cpp
                LIBS pallex_sync LABELS concurrency)
