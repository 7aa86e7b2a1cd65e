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
  if("unit" IN_LIST A_LABELS)
    zelqo_unit_test_target(${name})
    zelqo_unit_test_home(${name})
  endif()
endfunction()

# zelqo_unit_test_home(TEST): the unit test runs as from a shell whose XDG folders are unset, with
# a home of its own (build/test-homes/TEST) that must stay empty: the check that follows the unit
# tests (zelqo_add_unit_test_homes) names each test that wrote there.
function(zelqo_unit_test_home test)
  set_property(GLOBAL APPEND PROPERTY ZELQO_UNIT_TEST_HOMES ${test})
  set(_env "HOME=set:${CMAKE_BINARY_DIR}/test-homes/${test}")
  foreach(_v XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME)
    list(APPEND _env "${_v}=unset:")
  endforeach()
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED unit_test_homes ENVIRONMENT_MODIFICATION "${_env}")
endfunction()

# The homes of the unit tests: made empty before them, checked after them (run once every test
# exists, at the end of the top CMakeLists.txt). ctest adds both to any choice of unit tests.
function(zelqo_add_unit_test_homes)
  get_property(_tests GLOBAL PROPERTY ZELQO_UNIT_TEST_HOMES)
  set(_script ${CMAKE_SOURCE_DIR}/tests/isolation/unit_test_homes.sh)
  set(_homes ${CMAKE_BINARY_DIR}/test-homes)
  add_test(NAME isolation_unit_test_homes_setup COMMAND bash ${_script} make ${_homes} ${_tests})
  add_test(NAME isolation_unit_test_homes_test COMMAND bash ${_script} check ${_homes} ${_tests})
  set_tests_properties(isolation_unit_test_homes_setup PROPERTIES FIXTURES_SETUP unit_test_homes LABELS unit TIMEOUT 60)
  set_tests_properties(isolation_unit_test_homes_test PROPERTIES FIXTURES_CLEANUP unit_test_homes LABELS unit TIMEOUT 60)
endfunction()

# zelqo_check_module_graph([ROOT name]) : run once every target exists (the end of the top
# CMakeLists.txt). Walks the LINK_LIBRARIES of every zelqo_* library and fails the configure
# step naming the first cycle it finds; with ROOT, a library that links the composition root
# fails it too (only executables and tests may).
function(zelqo_check_module_graph)
  cmake_parse_arguments(A "" "ROOT" "" ${ARGN})
  set(_libs)
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_t MATCHES "^zelqo_" AND _type MATCHES "LIBRARY$")
        list(APPEND _libs ${_t})
      endif()
    endforeach()
    get_property(_sub DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_sub})
  endwhile()
  foreach(_t IN LISTS _libs)
    _zelqo_module_deps(${_t} _deps)
    set_property(GLOBAL PROPERTY _ZELQO_DEPS_${_t} "${_deps}")
    set_property(GLOBAL PROPERTY _ZELQO_MARK_${_t} "")
    if(A_ROOT AND A_ROOT IN_LIST _deps)
      message(FATAL_ERROR "library ${_t} links the composition root ${A_ROOT}: only the executables and "
                          "the tests of the whole program may")
    endif()
  endforeach()
  foreach(_t IN LISTS _libs)
    _zelqo_visit_module(${_t} "${_t}")
  endforeach()
endfunction()

# The zelqo_* libraries a library links directly, generator expressions that only name a
# target unwrapped.
function(_zelqo_module_deps target out_var)
  get_target_property(_links ${target} LINK_LIBRARIES)
  set(_deps)
  if(_links)
    foreach(_l IN LISTS _links)
      if(_l MATCHES "^\\$<(TARGET_NAME_IF_EXISTS|LINK_ONLY):([^>]+)>$")
        set(_l ${CMAKE_MATCH_2})
      endif()
      if(_l MATCHES "^zelqo_" AND TARGET ${_l})
        list(APPEND _deps ${_l})
      endif()
    endforeach()
  endif()
  set(${out_var} ${_deps} PARENT_SCOPE)
endfunction()

# Depth first: a library met again while it is still on the path closes a cycle.
function(_zelqo_visit_module target path)
  get_property(_mark GLOBAL PROPERTY _ZELQO_MARK_${target})
  if(_mark STREQUAL "done")
    return()
  endif()
  set_property(GLOBAL PROPERTY _ZELQO_MARK_${target} "open")
  get_property(_deps GLOBAL PROPERTY _ZELQO_DEPS_${target})
  foreach(_d IN LISTS _deps)
    get_property(_dmark GLOBAL PROPERTY _ZELQO_MARK_${_d})
    if(_dmark STREQUAL "open")
      list(FIND path ${_d} _at)
      list(SUBLIST path ${_at} -1 _cycle)
      list(APPEND _cycle ${_d})
      list(JOIN _cycle " -> " _text)
      message(FATAL_ERROR "the module graph has a cycle: ${_text}")
    elseif(NOT _dmark STREQUAL "done")
      set(_next ${path})
      list(APPEND _next ${_d})
      _zelqo_visit_module(${_d} "${_next}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _ZELQO_MARK_${target} "done")
endfunction()

# Marks an executable that a unit-labelled test runs.
function(zelqo_unit_test_target target)
  set_property(GLOBAL APPEND PROPERTY ZELQO_UNIT_TESTS ${target})
endfunction()

# unit_tests: only what the unit-labelled tests run, so that a build for them alone (the sanitizer
# build) leaves out the windows, the benchmarks and the tests that need servers.
function(zelqo_add_unit_tests_target)
  get_property(_tests GLOBAL PROPERTY ZELQO_UNIT_TESTS)
  add_custom_target(unit_tests)
  add_dependencies(unit_tests ${_tests} zelqo-standin)
endfunction()
