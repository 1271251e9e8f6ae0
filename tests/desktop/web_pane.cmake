# Web panes: the rules and commands headless, and panes in a real window.
pallex_add_test(desktop_web_pane_tests SOURCES web_pane_test.cpp LIBS pallex_desktop)
if(TARGET pallex_platform_gui)
  # Panes in a real window on its own X server; the application needs a session bus.
  add_executable(web_pane_window_test web_pane_window_test.cpp)
  target_link_libraries(web_pane_window_test PRIVATE pallex_test_support pallex_desktop pallex_platform_gui GTest::gtest GTest::gtest_main)
  add_test(NAME web_pane_window COMMAND dbus-run-session -- $<TARGET_FILE:web_pane_window_test>)
  set_tests_properties(web_pane_window PROPERTIES TIMEOUT 120)
endif()
