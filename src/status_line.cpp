#include "status_line.hpp"

#include <algorithm>
#include <string>
#include <utility>

StatusLine::StatusLine(Write write, std::chrono::milliseconds minInterval, Clock now, Width width)
    : write_(std::move(write)), minInterval_(minInterval), now_(std::move(now)), width_(std::move(width)) {}

std::size_t StatusLine::columns(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      n += 1;
    } else if (b >= 0xC0) {  // the first byte of a longer character
      n += 2;
    }
  }
  return n;
}

namespace {

// The start of `text` that takes at most `room` columns, ending between
// characters.
std::string_view cut(std::string_view text, std::size_t room) {
  std::size_t taken = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80 && b < 0xC0) continue;  // within a character
    taken += b < 0x80 ? 1 : 2;
    if (taken > room) return text.substr(0, i);
  }
  return text;
}

}  // namespace

std::optional<std::size_t> StatusLine::room() const {
  if (!width_) return std::nullopt;
  const std::optional<std::size_t> width = width_();
  if (!width || *width == 0) return std::nullopt;
  return *width - 1;
}

void StatusLine::show(std::string_view text, std::string_view tail) {
  const auto now = now_();
  if (columns_ > 0 && now - shownAt_ < minInterval_) return;
  write(text, tail, now);
}

void StatusLine::showNow(std::string_view text) { write(text, {}, now_()); }

void StatusLine::write(std::string_view text, std::string_view tail,
                       std::chrono::steady_clock::time_point now) {
  const std::optional<std::size_t> room = this->room();
  std::string out = "\r";
  if (!room) {
    out += text;
    out += tail;
  } else if (columns(text) + columns(tail) <= *room) {
    out += text;
    out += tail;
  } else {
    out += cut(text, *room);
  }
  const std::size_t width = columns(out) - 1;  // the carriage return takes none
  // What is left of a longer text is covered with spaces, as far as the
  // console's row goes.
  const std::size_t shown = room ? std::min(columns_, *room) : columns_;
  if (width < shown) out.append(shown - width, ' ');
  write_(out);
  columns_ = std::max(width, shown);
  shownAt_ = now;
}

void StatusLine::clear() {
  if (columns_ == 0) return;
  const std::optional<std::size_t> room = this->room();
  std::string out = "\r";
  out.append(room ? std::min(columns_, *room) : columns_, ' ');
  out += "\r";
  write_(out);
  columns_ = 0;
}
