# The program's modules, all but the entry point: the one list that the
# program's own build and the fuzz targets' build both compile. Paths are
# relative to the source tree's root; include() this file after project(),
# then prefix them.

# The platform layer has one file for each system it runs on, beside the part
# they share (src/platform.cpp); the target system picks one.
if(WIN32)
  set(VXS_PLATFORM_SOURCE src/platform_windows.cpp)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(VXS_PLATFORM_SOURCE src/platform_linux.cpp)
else()
  message(FATAL_ERROR "No platform file for ${CMAKE_SYSTEM_NAME}: the program runs on Linux and Windows")
endif()

set(VXS_CORE_SOURCES
  src/text.cpp
  src/escape.cpp
  src/json_reader.cpp
  src/json_record.cpp
  src/json_writer.cpp
  src/platform.cpp
  ${VXS_PLATFORM_SOURCE}
  src/status_line.cpp
  src/time_left.cpp
  src/trace.cpp
  src/body.cpp
  src/url.cpp
  src/response_head.cpp
  src/trace.cpp
  src/connection_policy.cpp
  src/sockets.cpp
  src/http.cpp
  src/settings.cpp
  src/device.cpp
  src/discovery.cpp
  src/service.cpp
  src/sync.cpp
)
