# The window between a token refresh's answer and the stored refresh token, with the store
# reached after the answer against the entry opened before the request.
add_executable(bench_token_store ${CMAKE_CURRENT_LIST_DIR}/token_store_bench.cpp)
target_link_libraries(bench_token_store PRIVATE zelqo_auth zelqo_platform_secret)
target_compile_options(bench_token_store PRIVATE -Wall -Wextra)
