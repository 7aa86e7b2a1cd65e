# The meeting probe with 50 streams on the sound server, against listing the same streams with
# the sound server's own command line.
add_executable(bench_probe ${CMAKE_CURRENT_LIST_DIR}/probe_bench.cpp)
target_link_libraries(bench_probe PRIVATE zelqo_meeting_detector zelqo_platform_pulse)
target_compile_options(bench_probe PRIVATE -Wall -Wextra)
