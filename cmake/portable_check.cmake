# The compile check of the portable code for another platform: every source outside the Linux
# backend and the GTK host is compiled (nothing is linked) against that platform's backend
# folder and the header-only libraries. What keeps the portable code free of Linux calls.

# The header-only libraries the portable code uses, and nothing else of the build machine's
# /usr/include: a folder of links to just their folders.
set(_headers ${CMAKE_BINARY_DIR}/portable-headers)
file(MAKE_DIRECTORY ${_headers})
foreach(_lib boost nlohmann)
  if(NOT IS_DIRECTORY /usr/include/${_lib})
    message(FATAL_ERROR "portable check: /usr/include/${_lib} is missing (scripts/setup)")
  endif()
  file(CREATE_LINK /usr/include/${_lib} ${_headers}/${_lib} SYMBOLIC)
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/src/security/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/zelqo_build_settings.h @ONLY)

if(WIN32)
  set(_backend windows)
else()
  message(FATAL_ERROR "portable check: no backend folder for ${CMAKE_SYSTEM_NAME}")
endif()

file(GLOB_RECURSE _portable CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
# The Linux backend and the window hosts over GTK are not portable; the Windows host comes later.
list(FILTER _portable EXCLUDE REGEX "/src/platform/linux/")
list(FILTER _portable EXCLUDE REGEX "/src/(framework|hosts)/gtk/")
list(FILTER _portable EXCLUDE REGEX "/src/platform/windows/")
# Sources over libraries that are not header-only (their headers are the build machine's, not
# the target's): libcurl, OpenSSL, libsodium, libarchive, Brotli. They call the system only
# through src/platform/, like the sources that are checked.
set(ZELQO_PORTABLE_LEFT_OUT
  net/http_client.cpp
  auth/tokens.cpp
  framework/updater/minisign.cpp
  framework/updater/archive.cpp
  framework/assets/assets.cpp
  CACHE STRING "sources of src/ the portable check does not compile, and why: see cmake/portable_check.cmake")
foreach(_f IN LISTS ZELQO_PORTABLE_LEFT_OUT)
  list(REMOVE_ITEM _portable ${CMAKE_SOURCE_DIR}/src/${_f})
endforeach()
file(GLOB_RECURSE _backend_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/${_backend}/*.cpp)

add_library(zelqo_portable_check OBJECT ${_portable} ${_backend_sources})
target_include_directories(zelqo_portable_check PRIVATE
  ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_include_directories(zelqo_portable_check SYSTEM PRIVATE ${_headers})
target_compile_definitions(zelqo_portable_check PRIVATE
  ZELQO_BUILD_API_BASE_URL="${ZELQO_API_BASE_URL}"
  ZELQO_BUILD_VERSION="${PROJECT_VERSION}"
  BOOST_ALL_NO_LIB _WIN32_WINNT=0x0A00)
target_compile_options(zelqo_portable_check PRIVATE -Wall -Wextra)
