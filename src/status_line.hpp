// A line of passing text at the foot of a console: rewritten in place while
// the program waits on something slow, and wiped before the next message, so
// that the window ends up showing the messages alone. It only moves the
// cursor with carriage returns and overwrites with spaces, which every
// console and terminal understands; so it never takes the whole width of the
// console, where a line would wrap to the next row (and a carriage return
// would then go back only to the start of that one).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

class StatusLine {
 public:
  using Write = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How many columns the console is wide, asked before each write; nothing
  // when it is not known, and then texts are written whole.
  using Width = std::function<std::optional<std::size_t>()>;

  // Writes through `write`, and shows a new text at most once per
  // `minInterval` as `now` tells the time.
  StatusLine(Write write, std::chrono::milliseconds minInterval,
             Clock now = &std::chrono::steady_clock::now, Width width = {});

  // Shows `text` (one line of UTF-8, no control characters) in place of the
  // text shown, and `tail` right after it when the console has room for
  // both; a text that is too wide by itself is cut to the room there is.
  // While one is shown and less than the interval has passed since it was
  // written, `text` is dropped.
  void show(std::string_view text, std::string_view tail = {});

  // Shows `text` in place of the text shown, whenever that was written: for
  // a new step, which must not be hidden behind the last one's text.
  void showNow(std::string_view text);

  // Wipes the line and leaves the cursor at its start. Writes nothing when
  // nothing is shown.
  void clear();

  // The columns that `text` may take: one for each ASCII character, two for
  // any other, so that characters that some consoles draw wide are covered.
  static std::size_t columns(std::string_view text);

 private:
  Write write_;
  std::chrono::milliseconds minInterval_;
  Clock now_;
  Width width_;
  // The columns a line may take: one fewer than the console has.
  std::optional<std::size_t> room() const;
  void write(std::string_view text, std::string_view tail,
             std::chrono::steady_clock::time_point now);

  std::size_t columns_ = 0;  // written since the last wipe; 0 when nothing is shown
  std::chrono::steady_clock::time_point shownAt_{};
};
