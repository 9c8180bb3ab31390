// The sync run: one sync from the X4 to the Varnel service, from the banner
// to the exit code. It checks that the device answers (looking for it on the
// network when it gets no answer: an X4 found there is synced in place of
// the built-in name, and only named to the user in place of an address the
// user named), gathers every book's figures, posts them to the service in
// one request and tells the service's summary.
// Every message the program prints comes from here, through an Output, and
// so does the exit code; the pause before exit is the caller's.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "discovery.hpp"
#include "http.hpp"
#include "settings.hpp"
#include "status_line.hpp"

// Where the run tells what it does.
class Output {
 public:
  virtual ~Output() = default;
  // A message: `parts` one after another, then a line feed. A part may be as
  // long as the service's answer, so they are not joined first.
  virtual void line(std::initializer_list<std::string_view> parts) = 0;
  // How far a slow step has come, in place of what was shown before; an
  // output may drop a text that follows the last too soon. `tail` goes
  // right after `text` where there is room for it (the time left of a long
  // step), and is left off where there is not.
  virtual void progress(std::string_view text, std::string_view tail) = 0;
  void progress(std::string_view text) { progress(text, {}); }
  // The start of a new step, shown at once in place of the last one's.
  virtual void step(std::string_view text) = 0;
};

// Standard output: messages written at once, as they come. On a console a
// line below the messages tells how far the slow steps have come, never as
// wide as the console (its tail is left off, and what is still too wide is
// cut); it is wiped before every message, so that what stays in the
// window, and all that a file or a pipe ever gets, is the messages.
class ConsoleOutput final : public Output {
 public:
  ConsoleOutput();
  void line(std::initializer_list<std::string_view> parts) override;
  using Output::progress;
  void progress(std::string_view text, std::string_view tail) override;
  void step(std::string_view text) override;
  // Writes `text` as it is, with no line feed after it (the pause's prompt).
  void write(std::string_view text);

 private:
  std::optional<StatusLine> status_;
};

struct SyncOptions {
  // Each HTTP exchange's time limit.
  http::Millis timeout = http::kDefaultTimeout;
  // How the X4 is looked for; without it, at every interface's broadcast
  // address (discovery::broadcastTargets()) on the device's port.
  std::optional<discovery::Search> search;
};

// Runs one sync with `settings` and returns the exit code: 0 when the books
// went to the service (or there were none), 1 when anything failed. Every
// connection to the device has ended before the upload begins.
int runSync(const Settings& settings, Output& out, const SyncOptions& options = {});
