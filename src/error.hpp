// Error values. Every operation that can fail returns std::expected<T, Error>;
// the text is what the sync run prints after its own prefix.
#pragma once

#include <expected>
#include <string>
#include <utility>

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// An operation with no result but success or failure.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}
