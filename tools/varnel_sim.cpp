// varnel-sim: a stand-in for the Varnel service's reading-time endpoint on
// loopback, for the demo and the tests.
//
//   POST /api/xteink/reading-time   {"books":[{bookKey, totalSeconds,
//                                    sessionCount, spineIndex, pageNumber}]}
//
// It checks that the request has exactly the form the sync program sends
// (answering 400 with the reason when not), keeps running totals per book in
// memory, and answers with what the upload added, as the service does: a
// second identical upload adds nothing.
//
// With --https it serves https, as the service does, under a certificate made
// at start for 127.0.0.1 and localhost and signed by itself: no system trusts
// it, so a client that checks certificates refuses it.

#include "sim_server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Keys stay in the order written, for the answers and the check of rows.
using json = nlohmann::ordered_json;

namespace {

struct Options {
  int port = 0;
  int delayMs = 0;
  int connectDelayMs = 0;
  bool keepAlive = true;
  bool https = false;
  std::string logPath;
};

[[noreturn]] void usage(const char* self, const std::string& complaint) {
  if (!complaint.empty()) std::cerr << self << ": " << complaint << "\n";
  std::cerr << "Usage: " << self
            << " [--port N] [--delay-ms N] [--connect-delay-ms N] [--keep-alive | --close]"
               " [--https] [--log FILE]\n"
               "  --port N       port on 127.0.0.1; 0 picks a free one (default 0)\n"
               "  --delay-ms N   wait N ms before answering each request\n"
               "  --connect-delay-ms N\n"
               "                 wait N ms more on each new connection, before its\n"
               "                 first request is read\n"
               "  --keep-alive   keep connections open (default)\n"
               "  --close        close the connection after each answer\n"
               "  --https        serve https under a self-signed certificate made at\n"
               "                 start for 127.0.0.1 and localhost (trusted by no one)\n"
               "  --log FILE     append each request (one JSON object a line)\n";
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
    if (a == "--port") o.port = count(65535);
    else if (a == "--delay-ms") o.delayMs = count(3'600'000);
    else if (a == "--connect-delay-ms") o.connectDelayMs = count(3'600'000);
    else if (a == "--keep-alive") o.keepAlive = true;
    else if (a == "--close") o.keepAlive = false;
    else if (a == "--https") o.https = true;
    else if (a == "--log") o.logPath = value();
    else if (a == "-h" || a == "--help") usage(self, "");
    else usage(self, "unknown argument: " + a);
  }
  return o;
}

// Appends one line per request: {"method","target","version","headers":[[name,
// value],…],"body"}. Headers are in the server's (case-insensitive sorted)
// order with their names spelled as received.
class RequestLog {
 public:
  explicit RequestLog(const std::string& path) {
    if (!path.empty()) out_.open(path, std::ios::app | std::ios::binary);
  }
  bool failed() const { return !out_.good(); }
  void record(const httplib::Request& req) {
    if (!out_.is_open()) return;
    json headers = json::array();
    for (const auto& [name, value] : req.headers) {
      // Added by the server library for its handlers, not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT")
        continue;
      headers.push_back({name, value});
    }
    json line = {{"method", req.method}, {"target", req.target}, {"version", req.version},
                 {"headers", headers},   {"body", req.body}};
    std::lock_guard lock(mutex_);
    out_ << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

struct Row {
  std::string bookKey;
  std::int64_t totalSeconds = 0;
  std::int64_t sessionCount = 0;
  std::optional<std::int64_t> spineIndex, pageNumber;
};

// A non-negative integer no greater than `max`, or nothing.
std::optional<std::int64_t> integerUpTo(const json& v, std::int64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

// Checks the request against the form the sync program sends. Fills `rows`
// and returns "" when it is right; otherwise returns what is wrong.
std::string checkRequest(const httplib::Request& req, std::vector<Row>& rows) {
  if (req.get_header_value_count("Content-Type") != 1 ||
      req.get_header_value("Content-Type") != "application/json")
    return "Content-Type must be exactly application/json, got \"" +
           req.get_header_value("Content-Type") + "\"";
  if (req.get_header_value("Ngrok-Skip-Browser-Warning") != "true")
    return "header Ngrok-Skip-Browser-Warning: true is missing";
  if (req.has_header("Transfer-Encoding")) return "body must not be sent chunked";
  if (!req.has_header("Content-Length")) return "Content-Length is missing";

  // Duplicate keys would be merged by the parser, so catch them on the way.
  std::vector<std::set<std::string>> openObjects;
  std::string duplicate;
  json::parser_callback_t watch = [&](int, json::parse_event_t event,
                                              json& parsed) {
    using E = json::parse_event_t;
    if (event == E::object_start) openObjects.emplace_back();
    if (event == E::object_end && !openObjects.empty()) openObjects.pop_back();
    if (event == E::key && !openObjects.empty() &&
        !openObjects.back().insert(parsed.get<std::string>()).second && duplicate.empty())
      duplicate = parsed.get<std::string>();
    return true;
  };
  auto body = json::parse(req.body, watch, false);
  if (body.is_discarded()) return "body is not valid JSON";
  if (!duplicate.empty()) return "duplicate key \"" + duplicate + "\"";
  if (!body.is_object() || body.size() != 1 || !body.contains("books"))
    return "body must be an object with the single key \"books\"";
  const auto& books = body["books"];
  if (!books.is_array()) return "\"books\" must be an array";

  static const std::vector<std::string> keys = {"bookKey", "totalSeconds", "sessionCount",
                                                "spineIndex", "pageNumber"};
  for (size_t i = 0; i < books.size(); ++i) {
    const auto& b = books[i];
    std::string where = "books[" + std::to_string(i) + "]";
    if (!b.is_object()) return where + " must be an object";
    std::vector<std::string> got;
    for (const auto& item : b.items()) got.push_back(item.key());
    if (got != keys)
      return where + " must have the keys bookKey, totalSeconds, sessionCount, "
                     "spineIndex, pageNumber in that order";
    Row row;
    if (!b["bookKey"].is_string() || b["bookKey"].get<std::string>().empty())
      return where + ".bookKey must be a non-empty string";
    row.bookKey = b["bookKey"].get<std::string>();
    auto seconds = integerUpTo(b["totalSeconds"], 0xFFFFFFFF);
    auto sessions = integerUpTo(b["sessionCount"], 0xFFFFFFFF);
    if (!seconds) return where + ".totalSeconds must be an integer from 0 to 4294967295";
    if (!sessions) return where + ".sessionCount must be an integer from 0 to 4294967295";
    row.totalSeconds = *seconds;
    row.sessionCount = *sessions;
    row.spineIndex = integerUpTo(b["spineIndex"], 0xFFFF);
    row.pageNumber = integerUpTo(b["pageNumber"], 0xFFFF);
    if (!b["spineIndex"].is_null() && !row.spineIndex)
      return where + ".spineIndex must be null or an integer from 0 to 65535";
    if (!b["pageNumber"].is_null() && !row.pageNumber)
      return where + ".pageNumber must be null or an integer from 0 to 65535";
    rows.push_back(std::move(row));
  }
  return "";
}

std::string todayUtc() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return day;
}

// What the service remembers per book.
struct BookState {
  std::int64_t seconds = 0;
  std::optional<std::int64_t> spine, page;
  std::int64_t paragraphs = 0;
};

// A made-up paragraph count for moving from one position to a later one:
// three per page turned in the same section; moving on to a later section
// counts ten per section plus three per page into the new one. Moving back
// adds nothing. A book seen for the first time starts at section 0, page 0.
std::int64_t paragraphsBetween(const BookState& old, std::int64_t spine, std::int64_t page) {
  std::int64_t oldSpine = old.spine.value_or(0), oldPage = old.page.value_or(0);
  if (spine == oldSpine) return page > oldPage ? 3 * (page - oldPage) : 0;
  return spine > oldSpine ? 10 * (spine - oldSpine) + 3 * page : 0;
}

class Ledger {
 public:
  json apply(const std::vector<Row>& rows) {
    std::lock_guard lock(mutex_);
    std::int64_t addedMs = 0, addedParagraphs = 0, withDelta = 0;
    for (const auto& row : rows) {
      BookState& b = books_[row.bookKey];
      bool moved = row.spineIndex && row.pageNumber &&
                   (row.spineIndex != b.spine || row.pageNumber != b.page);
      bool delta = row.totalSeconds != b.seconds || moved;
      addedMs += std::max<std::int64_t>(0, row.totalSeconds - b.seconds) * 1000;
      b.seconds = row.totalSeconds;
      if (moved) {
        std::int64_t p = paragraphsBetween(b, *row.spineIndex, *row.pageNumber);
        addedParagraphs += p;
        b.paragraphs += p;
        b.spine = row.spineIndex;
        b.page = row.pageNumber;
      }
      if (delta) ++withDelta;
    }
    std::int64_t totalMs = 0, paragraphs = 0;
    for (const auto& [key, b] : books_) {
      totalMs += b.seconds * 1000;
      paragraphs += b.paragraphs;
    }
    return {{"ok", true},
            {"day", todayUtc()},
            {"addedMs", addedMs},
            {"addedParagraphs", addedParagraphs},
            {"booksProcessed", rows.size()},
            {"booksWithDelta", withDelta},
            {"totalMsAfter", totalMs},
            {"paragraphCountAfter", paragraphs}};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, BookState> books_;
};

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json");
}

json refusal(const std::string& error) {
  return {{"ok", false}, {"error", error}, {"booksProcessed", 0}};
}

// An https server under a fresh RSA key and a certificate for 127.0.0.1 and
// localhost, valid from an hour ago for a day and signed with its own key;
// nullptr if OpenSSL fails.
std::unique_ptr<httplib::Server> selfSignedHttpsServer() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) return nullptr;
  X509* c = cert.get();
  bool ok = X509_set_version(c, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::time(nullptr))) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr &&
            X509_set_pubkey(c, key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(c);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                        -1, 0) == 1 &&
       X509_set_issuer_name(c, name) == 1;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  for (const auto& [id, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                  std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = ok ? X509V3_EXT_conf_nid(nullptr, &ctx, id, value) : nullptr;
    ok = ext != nullptr && X509_add_ext(c, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  ok = ok && X509_sign(c, key.get(), EVP_sha256()) > 0;
  if (!ok) return nullptr;
  // The server takes references of its own to both.
  auto server = std::make_unique<httplib::SSLServer>(c, key.get());
  if (!server->is_valid()) return nullptr;
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  RequestLog log(opt.logPath);
  if (!opt.logPath.empty() && log.failed()) {
    std::cerr << argv[0] << ": cannot open log file " << opt.logPath << "\n";
    return 1;
  }
  Ledger ledger;
  const std::string endpoint = "/api/xteink/reading-time";

  std::unique_ptr<httplib::Server> served =
      opt.https ? selfSignedHttpsServer() : std::make_unique<httplib::Server>();
  if (!served) {
    std::cerr << argv[0] << ": cannot make a certificate for https\n";
    return 1;
  }
  httplib::Server& server = *served;
  server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    sim::pauseMs(opt.delayMs);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Answers, in the service's JSON, a request that no handler saw: no route
  // took it, or the server refused it first (a POST without Content-Length).
  auto unhandled = [&](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    log.record(req);
    std::string why = "malformed request";
    if (res.status == 404) why = "not found: " + req.path;
    else if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      why = "Content-Length is missing";
    answer(res, res.status, refusal(why));
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(httplib::Server::HandlerWithResponse(unhandled));

  server.Post(endpoint, [&](const httplib::Request& req, httplib::Response& res) {
    log.record(req);
    std::vector<Row> rows;
    std::string problem = checkRequest(req, rows);
    if (!problem.empty()) return answer(res, 400, refusal(problem));
    answer(res, 200, ledger.apply(rows));
  });
  auto wrongMethod = [&](const httplib::Request& req, httplib::Response& res) {
    log.record(req);
    res.set_header("Allow", "POST");
    answer(res, 405, refusal("method must be POST, not " + req.method));
  };
  server.Get(endpoint, wrongMethod);
  server.Put(endpoint, wrongMethod);
  server.Patch(endpoint, wrongMethod);
  server.Delete(endpoint, wrongMethod);
  server.Options(endpoint, wrongMethod);

  sim::Listening how;
  how.name = "varnel-sim";
  how.port = opt.port;
  how.keepAliveMax = opt.keepAlive ? 100 : 1;
  how.connectDelayMs = opt.connectDelayMs;
  how.https = opt.https;
  return sim::serveOnLoopback(server, argv[0], how);
}
