# Included right after project() by the mingw-w64 toolchain file: makes the
# imported target CURL::libcurl (static libcurl with its Windows system
# libraries), so that find_package() and target_link_libraries() in the
# project work unchanged for the cross build.

set(_vxs_curl_lib "${VXS_WIN_DEPS}/lib/libcurl.a")
set(_vxs_zlib_lib "${VXS_WIN_DEPS}/lib/libz.a")
foreach(_vxs_file IN ITEMS "${_vxs_curl_lib}" "${_vxs_zlib_lib}"
                           "${VXS_WIN_DEPS}/include/curl/curl.h")
  if(NOT EXISTS "${_vxs_file}")
    message(FATAL_ERROR "${_vxs_file} is missing: run scripts/build-windows-deps.sh "
                        "\"${VXS_WIN_DEPS}\" first")
  endif()
endforeach()

if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_vxs_curl_lib}"
    IMPORTED_LINK_INTERFACE_LANGUAGES C
    INTERFACE_INCLUDE_DIRECTORIES "${VXS_WIN_DEPS}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES
      "${_vxs_zlib_lib};ws2_32;crypt32;bcrypt;secur32;iphlpapi;normaliz;pthread")
endif()
# find_package(CURL) then only confirms these and keeps the target above.
set(CURL_INCLUDE_DIR "${VXS_WIN_DEPS}/include" CACHE PATH "libcurl headers" FORCE)
set(CURL_LIBRARY "${_vxs_curl_lib}" CACHE FILEPATH "libcurl" FORCE)

# The release executable names no folder of the machine that built it: any
# source or build path the compiler would write (__FILE__ and the like) is
# made relative, so that a rebuild elsewhere gives the same bytes.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>")

unset(_vxs_file)
unset(_vxs_curl_lib)
unset(_vxs_zlib_lib)
