# The system proxy from the desktop's settings (in-memory GSettings backend) and the environment.
pallex_add_test(ssh_system_proxy_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_proxy_test.cpp LIBS pallex_ssh)
pkg_check_modules(SYSTEM_PROXY_TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(ssh_system_proxy_tests PRIVATE PkgConfig::SYSTEM_PROXY_TEST_GIO)
