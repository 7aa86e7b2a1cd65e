# Windows under a display: zelqo's main window mapping and its memory with the dock, against a
# bare WebKitGTK program showing the same page in one view.
if(TARGET zelqo)
  find_package(X11 REQUIRED)
  # The bare view links only what it uses: no library of the program's own beyond its pages.
  pkg_check_modules(BENCH_VIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(bench_bare_view ${CMAKE_CURRENT_LIST_DIR}/bare_view.cpp)
  target_link_libraries(bench_bare_view PRIVATE zelqo_assets PkgConfig::BENCH_VIEW)
  add_executable(bench_window ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp)
  target_compile_options(bench_window PRIVATE -Wall -Wextra)
  target_link_libraries(bench_window PRIVATE X11::X11 X11::Xtst)
  target_compile_definitions(bench_window PRIVATE ZELQO_PATH="$<TARGET_FILE:zelqo>"
                                                  ZELQO_BARE_VIEW_PATH="$<TARGET_FILE:bench_bare_view>")
  add_dependencies(bench_window zelqo bench_bare_view)
endif()
