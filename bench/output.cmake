# Terminal output path (buffer, pump, acknowledging consumer) against a raw pseudo-terminal read.
add_executable(output_pump_bench ${CMAKE_CURRENT_LIST_DIR}/output_pump_bench.cpp)
target_link_libraries(output_pump_bench PRIVATE pallex_terminal util)
