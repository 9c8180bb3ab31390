# Adds the version resource and the application manifest to the Windows
# executable. Included from the top-level CMakeLists.txt when WIN32.

enable_language(RC)

set(VXS_RC_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
string(REPLACE "." "," VXS_RC_VERSION_COMMAS "${VXS_RC_VERSION}")
set(VXS_MANIFEST_FILE "${CMAKE_CURRENT_BINARY_DIR}/varnel-xteink-sync.manifest")

configure_file("${CMAKE_CURRENT_LIST_DIR}/varnel-xteink-sync.manifest.in"
               "${VXS_MANIFEST_FILE}" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/varnel-xteink-sync.rc.in"
               "${CMAKE_CURRENT_BINARY_DIR}/varnel-xteink-sync.rc" @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/varnel-xteink-sync.rc"
  PROPERTIES OBJECT_DEPENDS "${VXS_MANIFEST_FILE}")
target_sources(varnel-xteink-sync PRIVATE
  "${CMAKE_CURRENT_BINARY_DIR}/varnel-xteink-sync.rc")
