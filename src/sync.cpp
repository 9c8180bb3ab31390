#include "sync.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "device.hpp"
#include "platform.hpp"
#include "service.hpp"
#include "time_left.hpp"
#include "trace.hpp"
#include "url.hpp"

ConsoleOutput::ConsoleOutput() {
  if (platform::outIsConsole()) {
    status_.emplace(platform::writeOut, std::chrono::milliseconds{100},
                    &std::chrono::steady_clock::now, platform::consoleColumns);
  }
}

void ConsoleOutput::line(std::initializer_list<std::string_view> parts) {
  if (status_) status_->clear();
  for (const std::string_view part : parts) platform::writeOut(part);
  platform::writeOut("\n");
}

void ConsoleOutput::progress(std::string_view text, std::string_view tail) {
  if (status_) status_->show(text, tail);
}

void ConsoleOutput::step(std::string_view text) {
  if (status_) status_->showNow(text);
}

void ConsoleOutput::write(std::string_view text) {
  if (status_) status_->clear();
  platform::writeOut(text);
}

namespace {

// The URL of the X4's File Transfer server at `address`: plain http, on
// port 80.
std::string urlOf(platform::Ipv4 address) { return "http://" + platform::toText(address); }

// Each address's URL, joined by ", ".
std::string urlsOf(const std::vector<platform::Ipv4>& addresses) {
  std::string urls;
  for (const platform::Ipv4 address : addresses) urls += (urls.empty() ? "" : ", ") + urlOf(address);
  return urls;
}

// Whether `named`, the origin of the device URL the user named, leads to the
// X4 found at `address`, whose File Transfer server did not answer the
// status check that failed with `failure`. It does when it leads where the
// X4's own URL does, however it is written (letter case, the default port,
// user information, a trailing slash), or when its host is a name that led
// to that address when the check tried it.
bool leadsTo(const std::optional<url::Origin>& named, const Error& failure, platform::Ipv4 address) {
  const std::optional<url::Origin> x4 = url::origin(urlOf(address));
  if (!named || !x4 || named->scheme != x4->scheme || named->port != x4->port) return false;
  return named->host == x4->host ||
         std::find(failure.addresses.begin(), failure.addresses.end(), x4->host) != failure.addresses.end();
}

// How the device check ended: the device's base URL and its status check,
// or several X4s found, so that the user has to pick one. `elsewhere` holds
// the X4s that answered on the network when the URL the user named did not:
// none of them is synced in its place.
struct DeviceCheck {
  std::string device;
  Status ping;
  bool severalFound = false;
  std::vector<platform::Ipv4> elsewhere;
};

// Checks the device. The built-in name fails where multicast DNS does not
// get through, and an address the user named fails when the router has
// given the X4 another one; the X4 still answers a broadcast then. Only the
// built-in URL is replaced by what the broadcast finds. The search runs only
// when no HTTP answer came at all: an HTTP status means that something
// answered at the URL, and a URL that could not be used was never sent.
DeviceCheck checkDevice(const Settings& settings, http::Client& client, Output& out,
                        const SyncOptions& options) {
  DeviceCheck check{.device = settings.deviceUrl, .ping = {}, .elsewhere = {}};
  // The device's name may be slow to look up, or the device slow to answer.
  out.progress("Checking X4…");
  check.ping = pingDevice(client, check.device);
  if (check.ping || check.ping.error().kind != Error::Kind::NoAnswer) return check;

  out.step("Looking for the X4 on the network…");
  const discovery::Search search =
      options.search.value_or(discovery::Search{.targets = discovery::broadcastTargets()});
  const Result<std::vector<platform::Ipv4>> found = discovery::findDevices(search);
  if (!found || found->empty()) return check;
  if (settings.deviceSource != DeviceSource::BuiltIn) {
    // An X4 that answers the search at the very address named (its web
    // server did not) is no other address to go to.
    const std::optional<url::Origin> named = url::origin(settings.deviceUrl);
    for (const platform::Ipv4 address : *found) {
      if (!leadsTo(named, check.ping.error(), address)) check.elsewhere.push_back(address);
    }
    return check;
  }
  if (found->size() > 1) {
    // Two readers in one home: one's reading must never go to the other's
    // account, so the user picks.
    out.line({"Found ", std::to_string(found->size()), " X4s on the network: ", urlsOf(*found)});
    out.line({"Pass --host with the address of the X4 to sync."});
    check.severalFound = true;
    return check;
  }
  check.device = urlOf(found->front());
  out.line({"Found X4 on the network: ", check.device});
  out.progress("Checking X4…");
  check.ping = pingDevice(client, check.device);
  return check;
}

// The line that names the X4s found when the URL the user named got no
// answer, and tells what to change, where the URL was named, to sync one:
//   An X4 answers at http://192.168.1.9 instead. If it is yours, pass --host http://192.168.1.9
//   2 X4s answer at http://192.168.1.9, http://192.168.1.12 instead. Pass --host with the address of yours
std::string elsewhereLine(const Settings& settings, const std::vector<platform::Ipv4>& found) {
  const bool one = found.size() == 1;
  const std::string urls = urlsOf(found);
  const std::string yours = "the address of yours";
  std::string change;
  switch (settings.deviceSource) {
    case DeviceSource::Flag:
      change = "pass --host " + (one ? urls : "with " + yours);
      break;
    case DeviceSource::Environment:
      change = std::string("set the environment variable ") + kDeviceHostVariable + " to " +
               (one ? urls : yours);
      break;
    case DeviceSource::BuiltIn:  // replaced by the X4 found, never told
      return {};
    case DeviceSource::ConfigFile:
      change = std::string("set \"") + kDeviceHostKey + "\" to " +
               (one ? "\"" + urls + "\"" : yours) + " in " + settings.configPath;
      break;
  }
  if (one) return "An X4 answers at " + urls + " instead. If it is yours, " + change;
  change.front() = static_cast<char>(change.front() - 'a' + 'A');
  return std::to_string(found.size()) + " X4s answer at " + urls + " instead. " + change;
}

// The device's part of the run: the check, then every book's row. It has
// a client of its own, which ends when this returns, and every connection
// to the device with it: a device that serves one client at a time would
// otherwise be held by a kept connection while the upload goes on.
// The rows, or the exit code when the run ends here.
std::expected<std::vector<bookRow>, int> readDevice(const Settings& settings, Output& out,
                                                    const SyncOptions& options) {
  http::Client client(options.timeout);
  const DeviceCheck check = checkDevice(settings, client, out, options);
  if (check.severalFound) return std::unexpected(1);
  if (!check.ping) {
    out.line({"Cannot reach X4: ", check.ping.error().text});
    out.line({"Turn on File Transfer → Join Network (same Wi‑Fi), or pass --host http://192.168.x.x"});
    if (!check.elsewhere.empty()) out.line({elsewhereLine(settings, check.elsewhere)});
    return std::unexpected(1);
  }
  out.line({"X4 status: ok"});

  out.progress("Listing books on X4…");
  // A big library takes minutes to read, ever longer per book (the device
  // scans its folder of books for each file), so the time left goes with
  // the count once it can be told.
  TimeLeft timeLeft;
  TimeLeftWords words;
  Result<std::vector<bookRow>> rows =
      collectBooks(client, check.device, [&](std::size_t done, std::size_t total) {
        const std::optional<std::chrono::milliseconds> left =
            timeLeft.update(done, total, std::chrono::steady_clock::now());
        if (left && trace::enabled()) {
          trace::line("time-left done=" + std::to_string(done) + " total=" + std::to_string(total) +
                      " left-ms=" + std::to_string(left->count()));
        }
        out.progress("Reading books from X4… " + std::to_string(done) + " of " + std::to_string(total),
                     left ? ", " + words.say(*left) : std::string());
      });
  if (!rows) {
    out.line({"Failed to read books from X4: ", rows.error().text});
    return std::unexpected(1);
  }
  return std::move(*rows);
}

}  // namespace

int runSync(const Settings& settings, Output& out, const SyncOptions& options) {
  out.line({"Varnel X4 sync"});
  out.line({"--------------"});
  if (settings.serviceUrl.empty()) {
    out.line({"Missing Varnel URL."});
    out.line({"Re-download the zip from Varnel (X4 동기화), or pass --varnel https://…"});
    return 1;
  }
  // A password in a URL is never shown.
  out.line({"Varnel:  ", url::redact(settings.serviceUrl)});
  out.line({"Device:  ", url::redact(settings.deviceUrl)});

  const std::expected<std::vector<bookRow>, int> rows = readDevice(settings, out, options);
  if (!rows) return rows.error();
  if (rows->empty()) {
    out.line({"No reading_stats.bin found. Read 30s+ on the X4, leave the book, keep File Transfer on."});
    return 0;
  }
  out.line({"Found ", std::to_string(rows->size()), " book(s) with stats"});

  // The upload is an exchange of its own: a new client, sharing no
  // connection or setting with the device's requests.
  // libcurl makes its connection, trying the name's addresses as it does.
  http::Client uploadClient(options.timeout, platform::systemEnv(), http::kDefaultEndGrace,
                            http::ConnectionRules{.makeConnections = false, .spares = {}});
  out.progress("Sending to Varnel…");
  const Result<syncResponse> answer = postBooks(uploadClient, settings.serviceUrl, *rows);
  if (!answer) {
    out.line({"POST to Varnel failed: ", answer.error().text});
    return 1;
  }
  if (!answer->Error.empty() && answer->BooksProcessed == 0) {
    out.line({"Varnel error: ", answer->Error});
    return 1;
  }
  const std::string paragraphs =
      answer->AddedParagraphs > 0 ? "  +" + std::to_string(answer->AddedParagraphs) + " paragraphs" : "";
  out.line({"Synced ", std::to_string(answer->BooksProcessed), " book(s) → ", answer->Day,
            "  +" + std::to_string(answer->AddedMs / 1000) + "s", paragraphs});
  if (answer->BooksWithDelta == 0) out.line({"No new reading time/paragraphs since last sync."});
  return 0;
}
