# Start-up: zelqo-headless from exec to its first app_config answer, against a bare program that
# links the same libraries and answers at once.
add_executable(bench_bare_start ${CMAKE_CURRENT_LIST_DIR}/bare_start.cpp)
target_link_libraries(bench_bare_start PRIVATE zelqo_app zelqo_headless)
# Every library on the link line is loaded, as for the program itself before it trims its needs.
target_link_options(bench_bare_start PRIVATE LINKER:--no-as-needed)
add_executable(bench_start ${CMAKE_CURRENT_LIST_DIR}/start_bench.cpp)
target_compile_options(bench_start PRIVATE -Wall -Wextra)
target_compile_definitions(bench_start PRIVATE ZELQO_HEADLESS_PATH="$<TARGET_FILE:zelqo-headless>"
                                               ZELQO_BARE_START_PATH="$<TARGET_FILE:bench_bare_start>")
add_dependencies(bench_start zelqo-headless bench_bare_start)
