# Finalisation of a two-track recording against the ffmpeg command line and encoding alone.
add_executable(bench_finalize ${CMAKE_CURRENT_LIST_DIR}/finalize_bench.cpp)
target_link_libraries(bench_finalize PRIVATE zelqo_dsp)
target_compile_options(bench_finalize PRIVATE -Wall -Wextra)
