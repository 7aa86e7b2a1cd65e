# The resampler against libsoxr's high-quality recipe, 44.1 kHz to 48 kHz mono.
pkg_check_modules(ZELQO_SOXR QUIET IMPORTED_TARGET soxr)
if(ZELQO_SOXR_FOUND)
  add_executable(bench_resample ${CMAKE_CURRENT_LIST_DIR}/resample_bench.cpp)
  target_link_libraries(bench_resample PRIVATE zelqo_capture PkgConfig::ZELQO_SOXR)
  target_compile_options(bench_resample PRIVATE -Wall -Wextra)
endif()
