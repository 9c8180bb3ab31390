// x4-sim: serves a folder the way the X4's File Transfer mode serves its
// storage, so the sync can be tried, tested and demonstrated without a
// device.
//
//   GET /api/status          small JSON object about the "device"
//   GET /api/files?path=DIR  JSON array of entries, one chunk per entry
//   GET /download?path=FILE  the file's bytes
//
// By default it listens on 127.0.0.1 and behaves on the wire as the device
// does (see device_server.hpp): one client at a time, taken in the order
// they connected, with a sleep of 1 ms whenever it finds none waiting and a
// wait of up to 5 s for each one's request; TCP_NODELAY, headers and body
// written apart, and "Connection: close" with the server closing first.
// Nothing is compressed. Paths are resolved inside the served folder only.
//
// --address serves on another address of the machine (inside a test's
// network namespace, the device's own). --discovery answers the device's
// discovery datagrams; it is off unless asked for, so that an x4-sim left
// running never answers a datagram from outside loopback unless told to.
// --keep-alive, --nagle and --wait-for-close model other and older servers.
// --delay-ms is the device's work on each request; --connect-delay-ms is a
// stress option, not the device: work in the server's thread on each new
// connection, which holds everyone else up. --sd-kb-per-s is what the
// device reads from its SD card to find a file: each lookup scans every
// folder on the path from its start, so a download takes longer the
// further down /.crosspoint its book's folder lies. --request-wait-ms makes
// the wait for a request short, for tests.
//
// --stack lwip serves through lwIP, the device's own TCP/IP stack
// (lwip_stack.hpp), instead of the system's: on a TUN device that x4-sim
// makes in its network namespace (--tun), whose system end has address
// --tun-address and whose far end, lwIP, has --address. The server is the
// same on both. SIGUSR1 then ends every connection lwIP holds in TIME_WAIT,
// as two minutes of the device's rest would, and x4-sim writes "x4-sim
// rested: N connections in TIME_WAIT ended" to standard output.
//
// When stopped by SIGINT or SIGTERM it writes to standard error how many
// requests and connections it served, for the benchmark, how many
// connections had to wait because a client held its connection open after
// its answer, the connections that carried no request and how long they
// held the server (one client at a time) and how much of that time a
// request waited behind them, how many requests it was asked again (a sync
// asks for each thing once), how many discovery datagrams it received, for
// the tests, on lwIP how many connections it holds in TIME_WAIT, and with
// --sd-kb-per-s how many bytes its lookups read from the card.

#include "device_discovery.hpp"
#include "device_server.hpp"
#include "sim_server.hpp"
#ifdef X4_SIM_LWIP
#include "lwip_stack.hpp"
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
  std::string address = "127.0.0.1";
  int port = 0;
  std::optional<std::string> discovery;  // ADDRESS:PORT
  int delayMs = 0;
  int connectDelayMs = 0;
  int sdKbPerS = 0;  // 0: finding things costs nothing
  int requestWaitMs = 5000;
  bool keepAlive = false;
  bool nagle = false;
  bool waitForClose = false;
  bool lwip = false;           // --stack lwip
  std::string tun = "x4";      // lwIP's TUN device
  std::string tunAddress;      // the system's end of it
  std::string wireLog;
};

// What the server has served so far.
struct Counts {
  std::atomic<long> requests{0};
  std::atomic<long> connections{0};
  std::atomic<long> waits{0};
  std::atomic<long> requestsOnWaiting{0};
  std::atomic<long> closedUnused{0};
  std::atomic<long> droppedIdle{0};
  std::atomic<long> unusedHeldUs{0};
  std::atomic<long> unusedLongestUs{0};
  std::atomic<long> heldWhileAskedUs{0};
  std::atomic<long> heldWhileAskedLongestUs{0};
  std::atomic<long> repeats{0};
  std::atomic<long> datagrams{0};
  std::atomic<long long> sdBytes{0};
};

// The requests asked so far, to count those asked again: a sync asks for
// everything once, so a request the device sees twice was sent twice.
class Asked {
 public:
  // True when the same request (method, path and query) came before.
  bool again(const sim::WireRequest& req) {
    std::string key = req.method + " " + req.path;
    for (const auto& [name, value] : req.query) key += "\n" + name + "=" + value;
    const std::lock_guard lock(mutex_);
    return !seen_.insert(std::move(key)).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;
};

[[noreturn]] void usage(const char* self, const std::string& complaint) {
  if (!complaint.empty()) std::cerr << self << ": " << complaint << "\n";
  std::cerr << "Usage: " << self
            << " [--root DIR] [--address ADDR] [--port N] [--discovery ADDR:PORT]\n"
               "       [--delay-ms N] [--connect-delay-ms N] [--request-wait-ms N]\n"
               "       [--keep-alive] [--nagle] [--wait-for-close]\n"
               "       [--sd-kb-per-s N]\n"
               "       [--stack linux|lwip] [--tun NAME] [--tun-address ADDR] [--wire-log FILE]\n"
               "Serves DIR as the X4's File Transfer server serves its storage. By\n"
               "default it also behaves on the wire as the device does: one client at a\n"
               "time, taken in the order they connected (a later connection waits until\n"
               "the current one is closed; when none is waiting, the server sleeps 1 ms\n"
               "before it looks again), up to 5 s of waiting for the request of each\n"
               "connection taken, while no one else is served, TCP_NODELAY on every\n"
               "connection, each answer's headers in one write and its body in writes\n"
               "of its own (a file in 4096-byte pieces, a listing's chunks as size line,\n"
               "data and line end apart), and \"Connection: close\" sent, with the\n"
               "server closing first, right after the answer.\n"
               "  --root DIR     folder to serve (default " X4_SIM_DEFAULT_ROOT ")\n"
               "  --address ADDR IPv4 address to serve on (default 127.0.0.1)\n"
               "  --port N       port to serve on; 0 picks a free one (default 0)\n"
               "  --discovery ADDR:PORT\n"
               "                 answer the device's discovery datagrams (\"hello\" gets\n"
               "                 \"crosspoint (on crosspoint);81\") on this UDP address and\n"
               "                 port; 0.0.0.0:8134 hears broadcasts as the device does.\n"
               "                 Off by default\n"
               "  --delay-ms N   wait N ms before answering each request (the device's\n"
               "                 work)\n"
               "  --connect-delay-ms N\n"
               "                 a stress option, not the device: wait N ms more on each\n"
               "                 connection taken, before its first request is read, in\n"
               "                 the server's thread (one client at a time, everyone\n"
               "                 else waits too)\n"
               "  --sd-kb-per-s N\n"
               "                 what finding a file costs the device, whose SD card\n"
               "                 reads N KB (1000 bytes) a second: each lookup reads\n"
               "                 every folder on the path from its start to the entry\n"
               "                 it looks for (32 bytes an entry, and 32 more for each\n"
               "                 13 characters of its name) in 512-byte sectors; a\n"
               "                 download looks its path up twice, a listing once and\n"
               "                 then reads the folder whole. So a download under\n"
               "                 /.crosspoint takes longer the further down the listing\n"
               "                 its folder is (at 3,000 book folders about 290 KB a\n"
               "                 download; the device read some 290 KB/s in mid-2026, a\n"
               "                 later firmware about 3 times that). Spent in the\n"
               "                 server's thread, as --delay-ms is. Off by default\n"
               "  --request-wait-ms N\n"
               "                 drop a connection that sends no request within N ms,\n"
               "                 or a kept one idle that long (default 5000, as the\n"
               "                 device)\n"
               "  --keep-alive   like other servers, not the device: keep connections\n"
               "                 open and serve several clients at once\n"
               "  --nagle        leave Nagle's algorithm on, as older cores and many\n"
               "                 small servers do\n"
               "  --wait-for-close\n"
               "                 after each answer, wait up to 2 s for the client to\n"
               "                 close before serving the next one, as older cores did\n"
               "  --stack linux|lwip\n"
               "                 the TCP/IP stack to serve on: the system's (linux, the\n"
               "                 default), or lwIP, the device's own, on a TUN device\n"
               "                 made in this network namespace, with --address its own\n"
               "                 address at the link's far end. SIGUSR1 then ends all its\n"
               "                 connections in TIME_WAIT, as two minutes of rest would\n"
               "  --tun NAME     lwIP's TUN device (default x4)\n"
               "  --tun-address ADDR\n"
               "                 the system's address at its end of lwIP's TUN device\n"
               "  --wire-log FILE\n"
               "                 with lwIP, write each TCP segment on its link to FILE,\n"
               "                 a line each: microseconds since the start, in or out,\n"
               "                 ports, flags (SFRPA), seq, ack and the data's length\n";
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
    else if (a == "--address") o.address = value();
    else if (a == "--port") o.port = count(65535);
    else if (a == "--discovery") o.discovery = value();
    else if (a == "--delay-ms") o.delayMs = count(3'600'000);
    else if (a == "--connect-delay-ms") o.connectDelayMs = count(3'600'000);
    else if (a == "--sd-kb-per-s") o.sdKbPerS = count(100'000'000);
    else if (a == "--request-wait-ms") o.requestWaitMs = count(3'600'000);
    else if (a == "--keep-alive") o.keepAlive = true;
    else if (a == "--nagle") o.nagle = true;
    else if (a == "--wait-for-close") o.waitForClose = true;
    else if (a == "--stack") {
      const std::string stack = value();
      if (stack != "linux" && stack != "lwip") usage(self, "bad value for --stack: " + stack);
      o.lwip = stack == "lwip";
    }
    else if (a == "--tun") o.tun = value();
    else if (a == "--tun-address") o.tunAddress = value();
    else if (a == "--wire-log") o.wireLog = value();
    else if (a == "-h" || a == "--help") usage(self, "");
    else usage(self, "unknown argument: " + a);
  }
  if (o.lwip && o.tunAddress.empty()) usage(self, "--stack lwip needs --tun-address");
  if (o.lwip && o.discovery) usage(self, "--discovery is answered on --stack linux only");
  if (!o.lwip && (!o.tunAddress.empty() || !o.wireLog.empty())) {
    usage(self, "--tun-address and --wire-log go with --stack lwip");
  }
  return o;
}

sim::WireAnswer answer(int status, const char* type, std::string body) {
  sim::WireAnswer a;
  a.status = status;
  a.contentType = type;
  a.body = std::move(body);
  return a;
}

sim::WireAnswer plain(int status, std::string text) {
  return answer(status, "text/plain", std::move(text));
}

// The value of query parameter `name`; "" when not given.
std::string param(const sim::WireRequest& req, const std::string& name) {
  const auto it = req.query.find(name);
  return it == req.query.end() ? std::string() : it->second;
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

// What the device reads from its SD card (a FAT card, read by SdFat, which
// keeps one sector) to find the things it is asked for. A folder is a list
// of entries in the order they were made, here the order of the listing (by
// name): each takes one 32-byte entry, and one more for each 13 characters
// of its long name. A lookup walks the path from the root, and scans each
// folder on the way from its first sector up to the sector of the entry it
// looks for (all of it when the entry is not there). Hidden entries take
// their room too. A folder's entries are taken when it is first scanned.
class SdCard {
 public:
  explicit SdCard(fs::path root) : root_(std::move(root)) {}

  // The bytes read to look `parts` (a device path's elements) up.
  std::uint64_t lookup(const std::vector<std::string>& parts) {
    std::uint64_t bytes = 0;
    fs::path dir = root_;
    for (const std::string& part : parts) {
      const Folder& folder = scan(dir);
      const auto at = std::lower_bound(folder.names.begin(), folder.names.end(), part);
      if (at == folder.names.end() || *at != part) return bytes + sectors(folder.size());
      bytes += sectors(folder.ends[static_cast<std::size_t>(at - folder.names.begin())]);
      dir /= part;
    }
    return bytes;
  }

  // The bytes read to list folder `parts`: its lookup, then all of it.
  std::uint64_t listing(const std::vector<std::string>& parts) {
    fs::path dir = root_;
    for (const std::string& part : parts) dir /= part;
    return lookup(parts) + sectors(scan(dir).size());
  }

 private:
  struct Folder {
    std::vector<std::string> names;   // sorted
    std::vector<std::uint64_t> ends;  // where each one's entries end, in bytes
    std::uint64_t size() const { return ends.empty() ? 0 : ends.back(); }
  };

  // The whole sectors that `bytes` from a folder's start take.
  static std::uint64_t sectors(std::uint64_t bytes) { return (bytes + 511) / 512 * 512; }

  const Folder& scan(const fs::path& dir) {
    const std::lock_guard lock(mutex_);
    auto [it, added] = folders_.try_emplace(dir);
    if (!added) return it->second;
    Folder& folder = it->second;
    std::error_code ec;
    for (fs::directory_iterator e(dir, ec), end; !ec && e != end; e.increment(ec)) {
      folder.names.push_back(e->path().filename().string());
    }
    std::sort(folder.names.begin(), folder.names.end());
    std::uint64_t end = 0;
    for (const std::string& name : folder.names) {
      end += 32 * (1 + (name.size() + 12) / 13);
      folder.ends.push_back(end);
    }
    return folder;
  }

  fs::path root_;
  std::mutex mutex_;
  std::map<fs::path, Folder> folders_;  // by local path; never erased, so references stay
};

// The bytes that `req` makes the device read from its card: two lookups of
// a download's path, a listing's lookup and its folder; nothing for
// anything else, or a path that does not parse.
std::uint64_t sdBytesOf(SdCard& card, const sim::WireRequest& req) {
  if (req.method != "GET") return 0;
  const bool download = req.path == "/download";
  if (!download && req.path != "/api/files") return 0;
  const std::optional<std::vector<std::string>> parts = pathElements(param(req, "path"));
  if (!parts) return 0;
  return download ? 2 * card.lookup(*parts) : card.listing(*parts);
}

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

sim::WireAnswer handleFiles(const Storage& storage, const sim::WireRequest& req) {
  std::string path = param(req, "path");
  if (path.empty()) path.push_back('/');
  auto dir = storage.resolve(path);
  if (!dir) return plain(400, "Invalid path");
  std::vector<std::string> objects;
  std::error_code ec;
  if (fs::is_directory(*dir, ec)) objects = listEntries(storage, *dir);
  // Sent with unknown length: "[", each object in a chunk of its own with ","
  // chunks between them, "]".
  sim::WireAnswer listing = answer(200, "application/json", "");
  listing.chunked = true;
  listing.chunks.push_back("[");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) listing.chunks.push_back(",");
    listing.chunks.push_back(std::move(objects[i]));
  }
  listing.chunks.push_back("]");
  return listing;
}

sim::WireAnswer handleDownload(const Storage& storage, const sim::WireRequest& req) {
  std::string path = param(req, "path");
  if (path.empty()) return plain(400, "Missing path");
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string name(trimmed.substr(trimmed.rfind('/') + 1));
  if (!name.empty() && name[0] == '.') return plain(403, "Cannot access system files");
  auto file = storage.resolve(path);
  if (!file) return plain(400, "Invalid path");
  std::error_code ec;
  auto status = fs::status(*file, ec);
  if (ec || !fs::exists(status)) return plain(404, "Item not found");
  if (fs::is_directory(status)) return plain(400, "Path is a directory");
  auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
  const auto size = fs::file_size(*file, ec);
  if (!in->is_open() || ec) return plain(500, "Failed to open file");
  sim::WireAnswer bytes = answer(200, "application/octet-stream", "");
  bytes.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  bytes.length = static_cast<std::size_t>(size);
  bytes.read = [in](char* buffer, std::size_t room) {
    in->read(buffer, static_cast<std::streamsize>(room));
    return static_cast<std::size_t>(in->gcount());
  };
  return bytes;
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
  std::optional<sim::DiscoveryListener> discovery;
  if (opt.discovery) {
    auto listener = sim::listenForDiscovery(*opt.discovery);
    if (!listener) usage(argv[0], listener.error());
    discovery = *listener;
  }

  // The stack's own threads, should one start, leave the signals below to
  // the threads that wait for them (SIGUSR1 only matters on lwIP).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (opt.lwip) sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  sim::ServerSockets* sockets = nullptr;
  std::function<long()> timeWaits;
  if (opt.lwip) {
#ifdef X4_SIM_LWIP
    auto lwip = sim::startLwip(
        {.device = opt.tun, .system = opt.tunAddress, .address = opt.address, .wireLog = opt.wireLog});
    if (!lwip) {
      std::cerr << argv[0] << ": cannot serve on lwIP: " << lwip.error() << "\n";
      return 1;
    }
    sim::LwipSockets* stack = lwip->release();  // for the process's life
    sockets = stack;
    timeWaits = [stack] { return stack->timeWaits(); };
    // SIGUSR1: the device rests.
    std::thread([stack] {
      sigset_t rest;
      sigemptyset(&rest);
      sigaddset(&rest, SIGUSR1);
      for (;;) {
        int sig = 0;
        sigwait(&rest, &sig);
        const long ended = stack->rest();
        std::cout << "x4-sim rested: " << ended << " connections in TIME_WAIT ended" << std::endl;
      }
    }).detach();
#else
    std::cerr << argv[0] << ": built without lwIP (scripts/fetch-lwip.sh, VXS_LWIP_SOURCE)\n";
    return 1;
#endif
  }

  Counts counts;
  Asked asked;
  SdCard card(root);
  auto handle = [&](const sim::WireRequest& req) -> sim::WireAnswer {
    if (asked.again(req)) ++counts.repeats;
    if (opt.sdKbPerS > 0) {
      // The device's own work, done before it answers.
      const std::uint64_t bytes = sdBytesOf(card, req);
      counts.sdBytes += static_cast<long long>(bytes);
      std::this_thread::sleep_for(
          std::chrono::microseconds(bytes * 1000 / static_cast<std::uint64_t>(opt.sdKbPerS)));
    }
    if (req.method == "GET" && req.path == "/api/status") {
      auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - started);
      json status = {{"version", "sim"},   {"ip", opt.address},
                     {"mode", "STA"},      {"rssi", -55},
                     {"freeHeap", 123456}, {"uptime", uptime.count()},
                     {"device", "X4"}};
      return answer(200, "application/json", status.dump());
    }
    if (req.method == "GET" && req.path == "/api/files") return handleFiles(storage, req);
    if (req.method == "GET" && req.path == "/download") return handleDownload(storage, req);
    // Everything else gets the device's own 404 page.
    return plain(404, "404 Not Found\n\nURI: " + req.path);
  };

  // When stopped, how much was served, for the benchmark.
  auto report = [&counts, &opt, &timeWaits] {
    std::cerr << "x4-sim: " << counts.requests << " requests, " << counts.connections
              << " connections\n"
              << "x4-sim: connections kept waiting by an open one: " << counts.waits << "\n"
              << "x4-sim: requests on connections already waiting when taken: "
              << counts.requestsOnWaiting << "\n"
              << "x4-sim: connections without a request: closed by the client "
              << counts.closedUnused << ", dropped after the request wait " << counts.droppedIdle
              << "\n"
              << "x4-sim: time held by connections without a request: " << counts.unusedHeldUs / 1000
              << " ms, the longest " << counts.unusedLongestUs / 1000 << " ms\n"
              << "x4-sim: time held by them while a request waited behind them: "
              << counts.heldWhileAskedUs / 1000 << " ms, the longest wait "
              << counts.heldWhileAskedLongestUs / 1000 << " ms\n"
              << "x4-sim: requests asked again: " << counts.repeats << "\n"
              << "x4-sim: discovery datagrams received: " << counts.datagrams << "\n";
    if (opt.sdKbPerS > 0) {
      std::cerr << "x4-sim: SD card read to find things: " << counts.sdBytes << " bytes\n";
    }
    if (timeWaits) std::cerr << "x4-sim: connections in TIME_WAIT: " << timeWaits() << "\n";
    std::cerr << std::flush;
  };
  // Discovery is answered beside the web server, as on the device.
  auto startDiscovery = [&discovery, &counts] {
    if (!discovery) return;
    std::cout << "x4-sim answering discovery on udp://" << discovery->address << ":"
              << discovery->port << std::endl;
    std::thread([&discovery, &counts] { sim::answerDiscovery(*discovery, counts.datagrams); })
        .detach();
  };
  return sim::serveLikeADevice(handle, argv[0],
                               {.name = "x4-sim",
                                .sockets = sockets,
                                .address = opt.address,
                                .port = opt.port,
                                .keepAlive = opt.keepAlive,
                                .noDelay = !opt.nagle,
                                .waitForClose = opt.waitForClose,
                                .delayMs = opt.delayMs,
                                .connectDelayMs = opt.connectDelayMs,
                                .requestWaitMs = opt.requestWaitMs,
                                .requests = &counts.requests,
                                .connections = &counts.connections,
                                .waits = &counts.waits,
                                .requestsOnWaiting = &counts.requestsOnWaiting,
                                .closedUnused = &counts.closedUnused,
                                .droppedIdle = &counts.droppedIdle,
                                .unusedHeldUs = &counts.unusedHeldUs,
                                .unusedLongestUs = &counts.unusedLongestUs,
                                .heldWhileAskedUs = &counts.heldWhileAskedUs,
                                .heldWhileAskedLongestUs = &counts.heldWhileAskedLongestUs,
                                .onStop = report,
                                .onListening = startDiscovery});
}
