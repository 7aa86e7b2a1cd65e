# The upload worker's save after an answer, against the same bytes written without a sync.
add_executable(bench_record_save ${CMAKE_CURRENT_LIST_DIR}/record_save_bench.cpp)
target_link_libraries(bench_record_save PRIVATE zelqo_note)
target_compile_options(bench_record_save PRIVATE -Wall -Wextra)
