#include "status_line.hpp"

#include <string>
#include <utility>

StatusLine::StatusLine(Write write, std::chrono::milliseconds minInterval, Clock now)
    : write_(std::move(write)), minInterval_(minInterval), now_(std::move(now)) {}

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

void StatusLine::show(std::string_view text) {
  const auto now = now_();
  if (columns_ > 0 && now - shownAt_ < minInterval_) return;
  write(text, now);
}

void StatusLine::showNow(std::string_view text) { write(text, now_()); }

void StatusLine::write(std::string_view text, std::chrono::steady_clock::time_point now) {
  const std::size_t width = columns(text);
  std::string out = "\r";
  out += text;
  // What is left of a longer text is covered with spaces.
  if (width < columns_) out.append(columns_ - width, ' ');
  write_(out);
  if (width > columns_) columns_ = width;
  shownAt_ = now;
}

void StatusLine::clear() {
  if (columns_ == 0) return;
  std::string out = "\r";
  out.append(columns_, ' ');
  out += "\r";
  write_(out);
  columns_ = 0;
}
