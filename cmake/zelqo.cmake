# Project helpers shared by every area.

# Adds each immediate subfolder of the current folder that has a CMakeLists.txt.
function(zelqo_add_areas)
  file(GLOB _children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(_f IN LISTS _children)
    get_filename_component(_d ${_f} DIRECTORY)
    add_subdirectory(${_d})
  endforeach()
endfunction()

# zelqo_library(NAME SOURCES ... [LIBS ...]) : a static library of one area, headers found from src/.
function(zelqo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SOURCES)
    # An empty source list is a globbing or layout mistake: a library that silently builds
    # nothing hides it until the link or the tests.
    message(FATAL_ERROR "library ${name} has no sources")
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# zelqo_embed_pages(OUT_VAR NAME FUNCTION DIRS ...) : copies the folders, in order, into one
# pages folder and compresses it with zelqo-embed (tools/embed) into a generated source that
# defines zelqo::assets::FUNCTION(); its path is set in OUT_VAR.
function(zelqo_embed_pages out_var name)
  cmake_parse_arguments(A "" "FUNCTION" "DIRS" ${ARGN})
  set(_dist ${CMAKE_BINARY_DIR}/${name})
  set(_generated ${CMAKE_BINARY_DIR}/generated/${A_FUNCTION}.cpp)
  set(_copies)
  set(_depends)
  foreach(_d IN LISTS A_DIRS)
    if(NOT IS_DIRECTORY ${_d})
      message(FATAL_ERROR "pages ${name}: ${_d} is not a folder")
    endif()
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${_d}/*)
    list(APPEND _depends ${_files})
    list(APPEND _copies COMMAND ${CMAKE_COMMAND} -E copy_directory ${_d} ${_dist})
  endforeach()
  add_custom_command(OUTPUT ${_generated}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_dist}
    ${_copies}
    COMMAND zelqo-embed ${_dist} ${_generated} ${A_FUNCTION}
    DEPENDS zelqo-embed ${_depends}
    COMMENT "Embedding the pages of ${name}/"
    VERBATIM)
  set(${out_var} ${_generated} PARENT_SCOPE)
endfunction()

# zelqo_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# LABELS: "unit" runs anywhere; "pulse", "keyring", "display", "service" need what scripts/test-env starts.
function(zelqo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  foreach(_s IN LISTS A_SOURCES)
    if(NOT IS_ABSOLUTE ${_s})
      set(_s ${CMAKE_CURRENT_SOURCE_DIR}/${_s})
    endif()
    if(NOT EXISTS ${_s})
      message(FATAL_ERROR "test ${name}: ${_s} does not exist")
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} zelqo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # The Secret Service holds one refresh token per user: tests that store one get a keyring of
  # their own, or parallel tests sign each other out.
  if("keyring" IN_LIST A_LABELS)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-keyring $<TARGET_FILE:${name}> --gtest_color=no)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "ZELQO_BUILD_DIR=${CMAKE_BINARY_DIR};ZELQO_SOURCE_DIR=${CMAKE_SOURCE_DIR};${A_ENV}")
endfunction()
