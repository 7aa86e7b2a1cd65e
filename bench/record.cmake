# Recording both tracks under the test sound server: the whole program against two ffmpeg recorders.
add_executable(bench_record ${CMAKE_CURRENT_LIST_DIR}/record_bench.cpp)
target_compile_options(bench_record PRIVATE -Wall -Wextra)
target_compile_definitions(bench_record PRIVATE ZELQO_HEADLESS_PATH="$<TARGET_FILE:zelqo-headless>")
add_dependencies(bench_record zelqo-headless)
