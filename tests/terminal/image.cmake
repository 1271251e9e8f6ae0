# Terminal images: PNG checks and the copy and save commands.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pallex_add_test(terminal_image_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
  LIBS pallex_terminal PkgConfig::PNG
  LABELS parser)
