# The track writers' CPU cost per recorded hour against the ffmpeg command line.
add_executable(bench_writers ${CMAKE_CURRENT_LIST_DIR}/writers_bench.cpp)
target_link_libraries(bench_writers PRIVATE zelqo_capture)
target_compile_options(bench_writers PRIVATE -Wall -Wextra)
