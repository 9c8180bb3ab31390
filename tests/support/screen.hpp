// What a terminal window shows after it has been given some bytes: a
// carriage return takes the cursor back to the start of its row, a line feed
// down one row, and every other character (UTF-8) fills the cell under the
// cursor and moves it on, overwriting what was there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The rows from the top down to the cursor's, joined by "\n". Blanks at the
// end of a row cannot be seen, so they are left out.
inline std::string screenOf(std::string_view bytes) {
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0, column = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
      ++i;
      continue;
    }
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(c);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    std::vector<std::string>& cells = rows[row];
    if (cells.size() <= column) cells.resize(column + 1, " ");
    cells[column++] = std::string(bytes.substr(i, length));
    i += length;
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string text;
    for (const std::string& cell : rows[r]) text += cell;
    text.erase(text.find_last_not_of(' ') + 1);
    out += text;
    if (r + 1 < rows.size()) out += "\n";
  }
  return out;
}

// `text` with the blanks at the end of each line left out, as a screen shows it.
inline std::string withoutTrailingBlanks(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string lineText(text.substr(start, end == text.npos ? text.npos : end - start));
    lineText.erase(lineText.find_last_not_of(' ') + 1);
    out += lineText;
    if (end == text.npos) return out;
    out += "\n";
    start = end + 1;
  }
}

}  // namespace testing_support
