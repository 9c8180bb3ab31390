// The two per-book file decoders against a direct reading of the layouts:
// reading_stats.bin is "TIME", version 1, three free bytes, then seconds and
// sessions (32-bit little-endian); progress.bin is spine index and page
// number (16-bit little-endian). Longer files are read from their start.
#include <cstdint>

#include "check.hpp"
#include "device.hpp"

namespace {

// Little-endian unsigned number of `n` bytes at `p`, most significant first.
std::uint64_t littleEndian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = v * 256 + p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);

  const std::optional<ReadingStats> stats = decodeReadingStats(input);
  const bool statsValid = size >= 16 && data[0] == 'T' && data[1] == 'I' && data[2] == 'M' &&
                          data[3] == 'E' && data[4] == 1;
  fuzz::require(stats.has_value() == statsValid,
                statsValid ? "valid stats not decoded" : "invalid stats decoded");
  if (stats) {
    fuzz::require(stats->seconds == littleEndian(data + 8, 4), "seconds differ");
    fuzz::require(stats->sessions == littleEndian(data + 12, 4), "sessions differ");
  }

  const std::optional<Position> position = decodeProgress(input);
  fuzz::require(position.has_value() == (size >= 4),
                size >= 4 ? "progress not decoded" : "short progress decoded");
  if (position) {
    fuzz::require(position->spineIndex == littleEndian(data, 2), "spine index differs");
    fuzz::require(position->pageNumber == littleEndian(data + 2, 2), "page number differs");
  }
  return 0;
}
