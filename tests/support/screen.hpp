// What a terminal window shows after it has been given some bytes: a
// carriage return takes the cursor back to the start of its row, a line feed
// down one row, and every other character (UTF-8) fills the cell under the
// cursor and moves it on, overwriting what was there; a character that finds
// the row full goes to the start of the next one. Of the escape
// sequences, those that move the cursor or erase are applied, and the rest
// (colours, showing and hiding the cursor, titles) are passed over: a console
// that draws on a terminal, such as Wine's, uses them.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The rows of a screen `width` columns wide, from the top down to the
// cursor's or the last one written to, whichever is lower, joined by "\n".
// Blanks at the end of a row cannot be seen, so they are left out.
inline std::string screenOf(std::string_view bytes, std::size_t width = 80) {
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0, column = 0;
  auto toRow = [&](std::size_t r) {
    row = r;
    if (rows.size() <= row) rows.resize(row + 1);
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      toRow(row + 1);
      ++i;
      continue;
    }
    if (c == '\a') {
      ++i;
      continue;
    }
    if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == ']') {
      // A title or the like, up to a bell or ESC backslash.
      const std::size_t end = bytes.find_first_of("\a\x1b", i + 2);
      if (end == bytes.npos) break;
      i = end + (bytes[end] == '\a' ? 1 : 2);
      continue;
    }
    if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) ++end;
      if (end == bytes.size()) break;
      const std::string_view params = bytes.substr(i + 2, end - i - 2);
      std::vector<std::size_t> n{0};
      bool privateMode = false;
      for (const char p : params) {
        if (p == ';') {
          n.push_back(0);
        } else if (p >= '0' && p <= '9') {
          n.back() = n.back() * 10 + static_cast<std::size_t>(p - '0');
        } else {
          privateMode = true;
        }
      }
      const auto count = [&](std::size_t k) { return k < n.size() && n[k] > 0 ? n[k] : 1; };
      std::vector<std::string>& cells = rows[row];
      if (!privateMode) {
        switch (bytes[end]) {
          case 'A': toRow(row >= count(0) ? row - count(0) : 0); break;
          case 'B': toRow(row + count(0)); break;
          case 'C': column += count(0); break;
          case 'D': column = column >= count(0) ? column - count(0) : 0; break;
          case 'G': column = count(0) - 1; break;
          case 'H':
          case 'f':
            toRow(count(0) - 1);
            column = count(1) - 1;
            break;
          case 'K':
            if (n[0] == 0 && cells.size() > column) cells.resize(column);
            if (n[0] == 1) std::fill_n(cells.begin(), std::min(cells.size(), column + 1), " ");
            if (n[0] == 2) cells.clear();
            break;
          case 'J':
            if (n[0] == 0) {
              if (cells.size() > column) cells.resize(column);
              for (std::size_t r = row + 1; r < rows.size(); ++r) rows[r].clear();
            }
            if (n[0] == 2) {
              for (auto& r : rows) r.clear();
            }
            break;
          default: break;
        }
      }
      i = end + 1;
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
    if (column >= width) {
      toRow(row + 1);
      column = 0;
    }
    std::vector<std::string>& cells = rows[row];
    if (cells.size() <= column) cells.resize(column + 1, " ");
    cells[column++] = std::string(bytes.substr(i, length));
    i += length;
  }
  std::vector<std::string> texts;
  for (const auto& cells : rows) {
    std::string text;
    for (const std::string& cell : cells) text += cell;
    text.erase(text.find_last_not_of(' ') + 1);
    texts.push_back(text);
  }
  while (texts.size() > row + 1 && texts.back().empty()) texts.pop_back();
  std::string out;
  for (std::size_t r = 0; r < texts.size(); ++r) out += (r > 0 ? "\n" : "") + texts[r];
  return out;
}

// What a terminal `width` columns wide shows of `out`, standard output that
// went to a pipe: a terminal takes each line feed as "\r\n".
inline std::string onScreen(std::string_view out, std::size_t width = 80) {
  std::string crlf;
  for (const char c : out) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return screenOf(crlf, width);
}

// Whether `texts` are found in `bytes` one after the other.
inline bool inOrder(std::string_view bytes, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const std::string& t : texts) {
    at = bytes.find(t, at);
    if (at == std::string_view::npos) return false;
    at += t.size();
  }
  return true;
}

}  // namespace testing_support
