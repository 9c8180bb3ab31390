# Gives the Windows executable its load configuration (win/load_config.cpp)
# and, after every link, points the header's load-configuration entry at it
# (win/set-load-config.sh), which GNU ld 2.40 leaves empty. Included from the
# top-level CMakeLists.txt when WIN32.

target_sources(varnel-xteink-sync PRIVATE "${CMAKE_CURRENT_LIST_DIR}/load_config.cpp")
add_custom_command(TARGET varnel-xteink-sync POST_BUILD
  COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/set-load-config.sh"
          "$<TARGET_FILE:varnel-xteink-sync>" "${CMAKE_NM}"
  VERBATIM)
