# The program's modules, all but the entry point: the one list that the
# program's own build and the fuzz targets' build both compile. Paths are
# relative to the source tree's root; include() this file, then prefix them.
set(VXS_CORE_SOURCES
  src/text.cpp
  src/escape.cpp
  src/json_reader.cpp
  src/json_record.cpp
  src/json_writer.cpp
  src/platform.cpp
  src/status_line.cpp
  src/body.cpp
  src/http.cpp
  src/settings.cpp
  src/device.cpp
  src/discovery.cpp
  src/service.cpp
  src/sync.cpp
)
