// The X4's per-book files, written the way the device writes them.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// `v` as `bytes` little-endian bytes.
inline std::string littleEndian(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// reading_stats.bin: "TIME", version 1, three spare bytes, seconds, sessions.
inline std::string statsFile(std::uint32_t seconds, std::uint32_t sessions) {
  return std::string("TIME\x01\0\0\0", 8) + littleEndian(seconds, 4) + littleEndian(sessions, 4);
}

// progress.bin: spine index and page number.
inline std::string progressFile(std::uint16_t spine, std::uint16_t page) {
  return littleEndian(spine, 2) + littleEndian(page, 2);
}

}  // namespace testing_support
