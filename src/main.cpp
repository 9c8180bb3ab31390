// varnel-xteink-sync: copies reading-time statistics from an Xteink X4
// e-reader to the Varnel reading service. One run does one sync: it checks
// that the device answers, gathers every book's figures, posts them to the
// service in one request and prints the service's summary. Everything the
// program prints comes from here, and so does its exit code.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device.hpp"
#include "discovery.hpp"
#include "http.hpp"
#include "platform.hpp"
#include "service.hpp"
#include "settings.hpp"
#include "status_line.hpp"

namespace {

// Standard output. On a console, a line below the messages tells how far the
// slow steps have come; it is wiped before every message, so that what stays
// in the window, and all that a file or a pipe ever gets, is the messages.
class Output {
 public:
  Output() {
    if (platform::outIsConsole()) {
      status_.emplace(platform::writeOut, std::chrono::milliseconds{100});
    }
  }
  void say(std::string_view text) {
    if (status_) status_->clear();
    platform::writeOut(text);
  }
  // Writes `parts` as one line, without joining them first: a part may be
  // as long as the service's answer.
  void line(std::initializer_list<std::string_view> parts) {
    if (status_) status_->clear();
    for (const std::string_view part : parts) platform::writeOut(part);
    platform::writeOut("\n");
  }
  void progress(std::string_view text) {
    if (status_) status_->show(text);
  }
  // A new step's progress, shown at once in place of the last step's.
  void step(std::string_view text) {
    if (status_) status_->showNow(text);
  }

 private:
  std::optional<StatusLine> status_;
};

// The sync itself, from the banner on. Returns the exit code.
int sync(const Settings& settings, Output& out) {
  auto line = [&out](std::string_view text) { out.line({text}); };
  line("Varnel X4 sync");
  line("--------------");
  if (settings.serviceUrl.empty()) {
    line("Missing Varnel URL.");
    line("Re-download the zip from Varnel (X4 동기화), or pass --varnel https://…");
    return 1;
  }
  // A password in a URL is never shown.
  line("Varnel:  " + http::redact(settings.serviceUrl));
  line("Device:  " + http::redact(settings.deviceUrl));

  http::Client client;
  std::string device = settings.deviceUrl;
  // The device's name may be slow to look up, or the device slow to answer.
  out.progress("Checking X4…");
  PingStatus ping = pingDevice(client, device);
  // The built-in name fails where multicast DNS does not get through; the
  // X4 still answers a broadcast then. A URL the user named is never
  // replaced, and an HTTP status means that something answered at the
  // built-in one.
  if (!ping && !ping.answered && settings.deviceIsDefault) {
    out.step("Looking for the X4 on the network…");
    const Result<std::vector<platform::Ipv4>> found =
        discovery::findDevices({.targets = discovery::broadcastTargets()});
    if (found && found->size() == 1) {
      device = "http://" + platform::toText(found->front());
      line("Found X4 on the network: " + device);
      out.progress("Checking X4…");
      ping = pingDevice(client, device);
    } else if (found && found->size() > 1) {
      // Two readers in one home: one's reading must never go to the other's
      // account, so the user picks.
      std::string urls;
      for (const platform::Ipv4 address : *found) {
        urls += (urls.empty() ? "http://" : ", http://") + platform::toText(address);
      }
      line("Found " + std::to_string(found->size()) + " X4s on the network: " + urls);
      line("Pass --host with the address of the X4 to sync.");
      return 1;
    }
  }
  if (!ping) {
    line("Cannot reach X4: " + ping.error().text);
    line("Turn on File Transfer → Join Network (same Wi‑Fi), or pass --host http://192.168.x.x");
    return 1;
  }
  line("X4 status: ok");

  out.progress("Listing books on X4…");
  const Result<std::vector<bookRow>> rows =
      collectBooks(client, device, [&out](std::size_t done, std::size_t total) {
        out.progress("Reading books from X4… " + std::to_string(done) + " of " +
                     std::to_string(total));
      });
  if (!rows) {
    line("Failed to read books from X4: " + rows.error().text);
    return 1;
  }
  if (rows->empty()) {
    line("No reading_stats.bin found. Read 30s+ on the X4, leave the book, keep File Transfer on.");
    return 0;
  }
  line("Found " + std::to_string(rows->size()) + " book(s) with stats");

  // The upload is an exchange of its own: a new client, sharing no
  // connection or setting with the device's requests.
  http::Client uploadClient;
  out.progress("Sending to Varnel…");
  const Result<syncResponse> answer = postBooks(uploadClient, settings.serviceUrl, *rows);
  if (!answer) {
    line("POST to Varnel failed: " + answer.error().text);
    return 1;
  }
  if (!answer->Error.empty() && answer->BooksProcessed == 0) {
    out.line({"Varnel error: ", answer->Error});
    return 1;
  }
  const std::string paragraphs = answer->AddedParagraphs > 0
                                     ? "  +" + std::to_string(answer->AddedParagraphs) + " paragraphs"
                                     : "";
  out.line({"Synced ", std::to_string(answer->BooksProcessed), " book(s) → ", answer->Day,
            "  +" + std::to_string(answer->AddedMs / 1000) + "s", paragraphs});
  if (answer->BooksWithDelta == 0) line("No new reading time/paragraphs since last sync.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init();
  const std::vector<std::string> args = platform::arguments(argc, argv);
  const auto flags = parseFlags(args);
  if (!flags) {
    platform::writeErr(flags.error().message);
    return flags.error().code;
  }
  const Settings settings = resolveSettings(*flags, platform::systemEnv());
  Output out;
  const int code = sync(settings, out);
  if (settings.pause) {
    out.say("\nPress Enter to exit...");
    platform::waitForEnter();
  }
  return code;
}
