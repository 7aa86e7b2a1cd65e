add_executable(zelqo-headless ${CMAKE_CURRENT_SOURCE_DIR}/headless_main.cpp)
target_link_libraries(zelqo-headless PRIVATE zelqo_lib zelqo_headless)
set_target_properties(zelqo-headless PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
