/*
 * Serves files from a map over HTTP, on a loopback port the system picks and a thread of its own.
 * The constructor registers the handlers, binds, and only then starts the thread, so url() is
 * valid as soon as it returns. Folders are not stored anywhere: listingOf() derives them from the
 * files' paths.
 */
#include "fake_x4.hpp"

#include <set>

#include "test_support.hpp"

namespace testing_support {

FakeX4::FakeX4(std::map<std::string, std::string> files, int listStatus,
               std::chrono::milliseconds delay)
    : files_(std::move(files)), listStatus_(listStatus) {
  // Unhandled passes the request on to its route after the sleep, so error answers are delayed as
  // well.
  server_.set_pre_routing_handler([delay](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(delay);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"1.0","ip":"127.0.0.1","mode":"STA"})", "application/json");
  });
  server_.Get("/api/files", [this](const httplib::Request& req, httplib::Response& res) {
    if (listStatus_ != 200) {
      res.status = listStatus_;
      res.set_content("Internal error", "text/plain");
      return;
    }
    res.set_content(listingOf(files_, req.get_param_value("path")).dump(), "application/json");
  });
  server_.Get("/download", [this](const httplib::Request& req, httplib::Response& res) {
    const auto it = files_.find(req.get_param_value("path"));
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("Item not found", "text/plain");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

// stop() has no effect on a server that is not running yet; without the wait, a quick teardown
// could leave join() waiting forever.
FakeX4::~FakeX4() {
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
  server_.stop();
  thread_.join();
}

nlohmann::json listingOf(const std::map<std::string, std::string>& files, const std::string& dir) {
  // The closing slash keeps "/a" from matching "/ab/x".
  const std::string prefix = dir + "/";
  std::set<std::string> seen;
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [path, bytes] : files) {
    if (!path.starts_with(prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    // Files that share a folder yield its name repeatedly. For "/.crosspoint", both files of
    // oneBook() give "epub_1", and the second is skipped.
    if (!seen.insert(name).second) continue;
    const bool dirEntry = slash != std::string::npos;
    entries.push_back({{"name", name},
                       {"size", dirEntry ? 0 : bytes.size()},
                       {"isDirectory", dirEntry},
                       {"isEpub", false}});
  }
  return entries;
}

// The stats hold 95 seconds in 3 sessions; the position is spine index 2, page 7.
std::map<std::string, std::string> oneBook() {
  return {{"/.crosspoint/epub_1/reading_stats.bin", statsFile(95, 3)},
          {"/.crosspoint/epub_1/progress.bin", progressFile(2, 7)}};
}

}  // namespace testing_support
