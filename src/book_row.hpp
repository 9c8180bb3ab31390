// One book's figures as the device holds them and the service receives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct bookRow {
  std::string BookKey;                    // the book's folder name, "epub_" included
  std::int64_t TotalSeconds = 0;          // total reading time
  std::int64_t SessionCount = 0;          // number of reading sessions
  std::optional<std::int64_t> SpineIndex; // current section; absent when unknown
  std::optional<std::int64_t> PageNumber; // page in that section; absent when unknown

  bool operator==(const bookRow&) const = default;
};
