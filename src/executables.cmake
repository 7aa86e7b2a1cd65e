add_executable(zelqo-headless ${CMAKE_CURRENT_SOURCE_DIR}/app/headless_main.cpp)
target_link_libraries(zelqo-headless PRIVATE zelqo_app zelqo_headless)
set_target_properties(zelqo-headless PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The desktop program on the GTK/WebKitGTK host.
if(TARGET zelqo_gtk)
  add_executable(zelqo ${CMAKE_CURRENT_SOURCE_DIR}/app/main.cpp)
  target_link_libraries(zelqo PRIVATE zelqo_app zelqo_gtk zelqo_platform)
  set_target_properties(zelqo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
