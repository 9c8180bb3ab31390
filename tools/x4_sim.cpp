// x4-sim: serves a folder on loopback the way the X4's File Transfer mode
// serves its storage, so the sync can be tried, tested and demonstrated
// without a device.
//
//   GET /api/status          small JSON object about the "device"
//   GET /api/files?path=DIR  JSON array of entries, one chunk per entry
//   GET /download?path=FILE  the file's bytes
//
// Like the device, every answer closes its connection and nothing is
// compressed. Paths are resolved inside the served folder only.
//
// --delay-ms and --connect-delay-ms make it as slow as the device on Wi-Fi;
// when stopped by SIGINT or SIGTERM it writes how many requests and
// connections it served to standard error, for the benchmark.

#include "sim_server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
// Keys in the order the device writes them.
using json = nlohmann::ordered_json;

namespace {

#ifndef X4_SIM_DEFAULT_ROOT
#define X4_SIM_DEFAULT_ROOT "demo/x4"
#endif

struct Options {
  std::string root = X4_SIM_DEFAULT_ROOT;
  int port = 0;
  int delayMs = 0;
  int connectDelayMs = 0;
  bool keepAlive = false;
};

// What the server has served so far.
struct Counts {
  std::atomic<long> requests{0};
  std::atomic<long> connections{0};
};

[[noreturn]] void usage(const char* self, const std::string& complaint) {
  if (!complaint.empty()) std::cerr << self << ": " << complaint << "\n";
  std::cerr << "Usage: " << self
            << " [--root DIR] [--port N] [--delay-ms N] [--connect-delay-ms N]"
               " [--keep-alive]\n"
               "  --root DIR     folder to serve (default " X4_SIM_DEFAULT_ROOT ")\n"
               "  --port N       port on 127.0.0.1; 0 picks a free one (default 0)\n"
               "  --delay-ms N   wait N ms before answering each request\n"
               "  --connect-delay-ms N\n"
               "                 wait N ms more on each new connection, before its\n"
               "                 first request is read\n"
               "  --keep-alive   keep connections open (the device closes them)\n";
  std::exit(complaint.empty() ? 0 : 2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  const char* self = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(self, a + " needs a value");
      return argv[++i];
    };
    auto count = [&](int max) {
      auto n = sim::parseCount(a, value(), max);
      if (!n) usage(self, n.error());
      return *n;
    };
    if (a == "--root") o.root = value();
    else if (a == "--port") o.port = count(65535);
    else if (a == "--delay-ms") o.delayMs = count(3'600'000);
    else if (a == "--connect-delay-ms") o.connectDelayMs = count(3'600'000);
    else if (a == "--keep-alive") o.keepAlive = true;
    else if (a == "-h" || a == "--help") usage(self, "");
    else usage(self, "unknown argument: " + a);
  }
  return o;
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

// The device path split into its elements; empty and "." elements dropped.
// Nothing when an element is ".." or holds a NUL byte.
std::optional<std::vector<std::string>> pathElements(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

class Storage {
 public:
  explicit Storage(fs::path root) : root_(std::move(root)) {}

  // The local path of a device path, or nothing when the path is malformed
  // or would lead outside the served folder (through links included).
  std::optional<fs::path> resolve(std::string_view devicePath) const {
    auto parts = pathElements(devicePath);
    if (!parts) return std::nullopt;
    fs::path p = root_;
    for (const auto& part : *parts) p /= part;
    return contained(p);
  }

  // `p` with links resolved, or nothing when that lies outside the folder.
  std::optional<fs::path> contained(const fs::path& p) const {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    fs::path rel = real.lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return real;
  }

 private:
  fs::path root_;  // canonical
};

bool endsWithEpub(const std::string& name) {
  if (name.size() < 5) return false;
  std::string tail = name.substr(name.size() - 5);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".epub";
}

// One JSON object per visible entry of `dir`, sorted by name. Hidden names
// (beginning with "."), entries that are neither files nor folders and links
// that lead outside the served folder are left out.
std::vector<std::string> listEntries(const Storage& storage, const fs::path& dir) {
  struct Entry {
    std::string name;
    std::uintmax_t size;
    bool isDir;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    if (it->is_symlink(sec) && !storage.contained(it->path())) continue;
    if (it->is_directory(sec)) {
      entries.push_back({name, 0, true});
    } else if (it->is_regular_file(sec)) {
      auto size = it->file_size(sec);
      entries.push_back({name, sec ? 0 : size, false});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::vector<std::string> objects;
  for (const auto& e : entries) {
    json o = {{"name", e.name},
              {"size", e.size},
              {"isDirectory", e.isDir},
              {"isEpub", !e.isDir && endsWithEpub(e.name)}};
    objects.push_back(o.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return objects;
}

void handleFiles(const Storage& storage, const httplib::Request& req,
                 httplib::Response& res) {
  std::string path = req.get_param_value("path");  // "" when not given
  if (path.empty()) path.push_back('/');
  auto dir = storage.resolve(path);
  if (!dir) return plain(res, 400, "Invalid path");
  std::vector<std::string> objects;
  std::error_code ec;
  if (fs::is_directory(*dir, ec)) objects = listEntries(storage, *dir);
  // Sent with unknown length: "[", each object in a chunk of its own with ","
  // chunks between them, "]".
  res.set_chunked_content_provider(
      "application/json", [objects = std::move(objects)](size_t, httplib::DataSink& sink) {
        bool ok = sink.write("[", 1);
        for (size_t i = 0; ok && i < objects.size(); ++i) {
          if (i > 0) ok = sink.write(",", 1);
          ok = ok && sink.write(objects[i].data(), objects[i].size());
        }
        ok = ok && sink.write("]", 1);
        if (ok) sink.done();
        return ok;
      });
}

void handleDownload(const Storage& storage, const httplib::Request& req,
                    httplib::Response& res) {
  std::string path = req.get_param_value("path");
  if (path.empty()) return plain(res, 400, "Missing path");
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string name(trimmed.substr(trimmed.rfind('/') + 1));
  if (!name.empty() && name[0] == '.') return plain(res, 403, "Cannot access system files");
  auto file = storage.resolve(path);
  if (!file) return plain(res, 400, "Invalid path");
  std::error_code ec;
  auto status = fs::status(*file, ec);
  if (ec || !fs::exists(status)) return plain(res, 404, "Item not found");
  if (fs::is_directory(status)) return plain(res, 400, "Path is a directory");
  std::ifstream in(*file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) return plain(res, 500, "Failed to open file");
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_content(std::move(bytes), "application/octet-stream");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  std::error_code ec;
  fs::path root = fs::canonical(opt.root, ec);
  if (ec || !fs::is_directory(root)) {
    std::cerr << argv[0] << ": not a folder: " << opt.root << "\n";
    return 1;
  }
  Storage storage(root);
  const auto started = std::chrono::steady_clock::now();

  Counts counts;
  httplib::Server server;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    ++counts.requests;
    // The device never compresses its answers, whatever the client accepts.
    // The request object is the server's own, non-const one.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    sim::pauseMs(opt.delayMs);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Unknown paths get the device's own 404 page.
  auto notFoundPage = [](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 404 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    plain(res, 404, "404 Not Found\n\nURI: " + req.path);
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(httplib::Server::HandlerWithResponse(notFoundPage));

  server.Get("/api/status", [&](const httplib::Request&, httplib::Response& res) {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    json status = {{"version", "sim"},   {"ip", "127.0.0.1"},
                   {"mode", "STA"},      {"rssi", -55},
                   {"freeHeap", 123456}, {"uptime", uptime.count()},
                   {"device", "X4"}};
    res.set_content(status.dump(), "application/json");
  });
  server.Get("/api/files", [&](const httplib::Request& req, httplib::Response& res) {
    handleFiles(storage, req, res);
  });
  server.Get("/download", [&](const httplib::Request& req, httplib::Response& res) {
    handleDownload(storage, req, res);
  });

  // When stopped, how much was served, for the benchmark.
  auto report = [&counts] {
    std::cerr << "x4-sim: " << counts.requests << " requests, " << counts.connections
              << " connections" << std::endl;
  };
  return sim::serveOnLoopback(server, argv[0],
                              {.name = "x4-sim",
                               .port = opt.port,
                               .keepAliveMax = opt.keepAlive ? 1000u : 1u,
                               .connectDelayMs = opt.connectDelayMs,
                               .connections = &counts.connections,
                               .onStop = report});
}
