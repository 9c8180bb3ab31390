# Included from the root CMakeLists.txt when VXS_CURL_PREFIX is set: makes
# the imported target CURL::libcurl from the static libcurl that
# scripts/build-linux-curl.sh installs into that prefix, in place of the
# system's shared one. It links the system's OpenSSL and zlib (shared) and
# the thread library, as the library was configured.

set(_vxs_curl_lib "${VXS_CURL_PREFIX}/lib/libcurl.a")
foreach(_vxs_file IN ITEMS "${_vxs_curl_lib}" "${VXS_CURL_PREFIX}/include/curl/curl.h")
  if(NOT EXISTS "${_vxs_file}")
    message(FATAL_ERROR "${_vxs_file} is missing: run scripts/build-linux-curl.sh "
                        "\"${VXS_CURL_PREFIX}\" first")
  endif()
endforeach()

find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_vxs_curl_lib}"
    IMPORTED_LINK_INTERFACE_LANGUAGES C
    INTERFACE_INCLUDE_DIRECTORIES "${VXS_CURL_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
endif()

unset(_vxs_file)
unset(_vxs_curl_lib)
