// Faults on the wire: the real program against a scripted raw-socket device
// and service that refuse, reset, stall, break their framing, send broken or
// huge gzip, redirect in circles or to other schemes, and send listings and
// JSON far larger or deeper than any real peer would. Each run must end with
// the expected message and exit code, in bounded time and memory.
//
// Stalls that only the 20-second limit can end are tried on the library with
// a short limit instead, at the end of this file.
#include <unistd.h>
#include <malloc.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "device.hpp"
#include "http.hpp"
#include "listener.hpp"
#include "raw_server.hpp"
#include "service.hpp"
#include "test_support.hpp"

namespace {

using testing_support::ChildResult;
using testing_support::gzipOf;
using testing_support::Connection;
using testing_support::progressFile;
using testing_support::statsFile;
using testing_support::httpResponse;
using testing_support::RawServer;
using testing_support::RefusingPort;
using testing_support::runProgram;
using namespace std::chrono_literals;

// Hang guard and memory bound of one run. A run normally takes well under a
// second, a few seconds on a busy machine; the guard is there to catch a run
// that waits for the program's own 20-second limit, which no case may reach.
// Whatever a peer sends, the program keeps no more of it than the records it
// decodes: the bound is its memory at rest (about 12 MB) and one string field
// as long as a whole body (16 MiB).
constexpr auto kRunGuard = 15s;
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssBoundKb = 512 * 1024;  // shadow memory and quarantine
#else
constexpr long kRssBoundKb = 32 * 1024;
#endif

constexpr std::size_t kMiB = std::size_t{1} << 20;

// ---- Bodies ----



// `unit` repeated to about 64 KiB.
std::string block(std::string_view unit) {
  std::string out;
  while (out.size() + unit.size() <= 64 * 1024) out += unit;
  return out;
}

// Unpack to 20 MiB, past the 16 MiB cap, from some tens of kilobytes.
constexpr std::size_t kBombPlain = 20 * kMiB;
// A listing that the decoder reads on and on: an array of entries that are
// no book, and that never closes.
constexpr std::string_view kNoBook = R"({"n":0},)";
const std::string& listingBomb() {
  static const std::string packed = gzipOf("[", kNoBook, kBombPlain);
  return packed;
}
// Not JSON from its first byte.
const std::string& answerBomb() {
  static const std::string packed = gzipOf("", "x", kBombPlain);
  return packed;
}
// Text as long as the cap with no string or number in it (white space, null
// entries), and one string that runs to the cap.
const std::string& spaceBomb() {
  static const std::string packed = gzipOf("[", " ", kBombPlain);
  return packed;
}
const std::string& nullBomb() {
  static const std::string packed = gzipOf("[", "null,", kBombPlain);
  return packed;
}
const std::string& stringBomb() {
  static const std::string packed = gzipOf("{\"day\":\"", "a", kBombPlain);
  return packed;
}

// gzip of `size` bytes of white space (a whole number of MiB), made from one
// packed MiB repeated: a full flush resets the packer, so every MiB after the
// first packs to the same bytes.
std::string gzipOfSpaces(std::size_t size) {
  const std::string mib(kMiB, ' ');
  testing_support::GzipWriter packer(Z_BEST_COMPRESSION);
  std::string out = packer.add(mib, Z_FULL_FLUSH);  // the gzip header and the first MiB
  const std::string again = packer.add(mib, Z_FULL_FLUSH);
  for (std::size_t done = 2 * kMiB; done <= size; done += kMiB) out += again;
  out += packer.add("", Z_FINISH);
  // The trailer zlib wrote counts two MiB: the CRC-32 and length of the whole.
  const uLong one = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
  uLong crc = one;
  for (std::size_t done = kMiB; done < size; done += kMiB) crc = crc32_combine(crc, one, kMiB);
  const std::uint32_t trailer[2] = {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(size)};
  for (std::size_t i = 0; i < 8; ++i) {
    out[out.size() - 8 + i] = static_cast<char>(trailer[i / 4] >> (8 * (i % 4)));
  }
  return out;
}
constexpr std::size_t kGiB = std::size_t{1} << 30;

std::string nested(std::size_t depth, bool closed) {
  return std::string(depth, '[') + (closed ? std::string(depth, ']') : "");
}

constexpr std::size_t kDeep = 100000;

// ---- The scripted device and service ----

using Answer = std::function<void(Connection&)>;

constexpr const char* kStatusPath = "/api/status";
constexpr const char* kListingPath = "/api/files?path=%2F.crosspoint";
constexpr const char* kStatsPath = "/download?path=%2F.crosspoint%2Fepub_1%2Freading_stats.bin";

constexpr const char* kTwoBooks =
    R"([{"name":"epub_1","size":0,"isDirectory":true},{"name":"epub_2","size":0,"isDirectory":true}])";
constexpr const char* kServiceAnswer =
    R"({"ok":true,"day":"d","addedMs":95000,"booksProcessed":2,"booksWithDelta":1})";

std::string head(std::string_view framing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(framing) +
         "Connection: close\r\n\r\n";
}
std::string lengthHead(std::size_t length) {
  return head("Content-Length: " + std::to_string(length) + "\r\n");
}
const std::string kChunkedHead = head("Transfer-Encoding: chunked\r\n");
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

Answer whole(int status, std::string body, std::string extra = "") {
  return [=](Connection& c) { c.send(httpResponse(status, body, "application/json", extra)); };
}
Answer gzipped(const std::string& packed) {
  return whole(200, packed, "Content-Encoding: gzip\r\n");
}
// Sends `bytes` as they are, then ends the connection with a reset once they
// have had time to arrive.
Answer thenReset(std::string bytes) {
  return [=](Connection& c) {
    if (!bytes.empty()) {
      c.send(bytes);
      c.pause(30);
    }
    c.reset();
  };
}
Answer thenClose(std::string bytes) {
  return [=](Connection& c) { c.send(bytes); };
}
Answer thenStall(std::string bytes) {
  return [=](Connection& c) {
    c.send(bytes);
    c.stall();
  };
}
Answer redirectTo(std::string location) {
  return thenClose("HTTP/1.1 302 Found\r\nLocation: " + location +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}
// Sends `head` and `start`, then `unit` again and again until the peer goes.
Answer endless(std::string head, std::string start, std::string unit, bool chunked = false) {
  return [=](Connection& c) {
    const std::string fill = chunked ? chunk(block(unit)) : block(unit);
    if (!c.send(head + (chunked ? chunk(start) : start))) return;
    while (c.send(fill)) {
    }
  };
}
// Builds its body only when asked, so that it is never part of the memory
// the test process has when it starts the program.
Answer lazily(std::function<std::string()> body) {
  return [=](Connection& c) { c.send(httpResponse(200, body(), "application/json")); };
}

// The request target of an HTTP request: "/api/status".
std::string targetOf(const std::string& request) {
  const auto start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// Where a fault is put. Everything else answers as a healthy device with two
// books (epub_1 and epub_2) and a healthy service do.
enum class Where { Refused, Status, Listing, Stats, Service };

Answer healthyDevice(const std::string& target) {
  if (target == kStatusPath) return whole(200, R"({"version":"1.0","mode":"STA"})");
  if (target == kListingPath) return whole(200, kTwoBooks);
  if (target.ends_with("reading_stats.bin")) return whole(200, statsFile(95, 3));
  if (target.ends_with("progress.bin")) return whole(200, progressFile(2, 7));
  return whole(404, "Item not found");
}

// ---- Expected output, as patterns ----
// "@DEV@" and "@SVC@" stand for the device's and the service's base URLs.

std::string lit(std::string_view text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (const char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// A cause in the HTTP client's words, holding `word`. Its wording is the
// client's own and differs between systems (on Windows a reset before the
// answer reads "Empty reply from server", and its libcurl, built without other
// protocols, cannot even parse an ftp: or file: URL), so only a native run
// holds the wording to `word`.
std::string causeWith(std::string_view word) {
  const char* wrapper = std::getenv("VXS_TEST_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0') return "[^\n]+";
  return "[^\n]*" + std::string(word) + "[^\n]*";
}
const std::string kBodyCap = lit("response body exceeds 16 MiB");
// The decoder's own text, not a transfer failure.
const std::string kDecodeError = "(?!Get )[^\n]+";

std::string cannotReach(const std::string& cause) {
  return lit("Cannot reach X4: Get \"") + "@DEV@" + lit("/api/status\": ") + cause + "\n" +
         lit("Turn on File Transfer \u2192 Join Network (same Wi\u2011Fi), "
             "or pass --host http://192.168.x.x\n");
}
std::string listingFailed(const std::string& cause) {
  return lit("X4 status: ok\nFailed to read books from X4: ") + cause + "\n";
}
// A listing whose transfer broke: the client's error, naming the request.
std::string listingBroke(const std::string& cause) {
  return listingFailed(lit("Get \"") + "@DEV@" + lit(std::string(kListingPath) + "\": ") + cause);
}
std::string synced(int found) {
  return lit("X4 status: ok\nFound " + std::to_string(found) +
             " book(s) with stats\nSynced 2 book(s) \u2192 d  +95s\n");
}
// epub_1's download failed: the book is left out, the other one goes on.
const std::string kBookLeftOut = synced(1);
std::string postFailed(const std::string& rest) {
  return lit("X4 status: ok\nFound 2 book(s) with stats\nPOST to Varnel failed: ") + rest + "\n";
}
std::string postBroke(const std::string& cause) {
  return postFailed(lit("Post \"") + "@SVC@" + lit("/api/xteink/reading-time\": ") + cause);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}


struct Fault {
  std::string name;
  Where where;
  Answer answer;       // what the faulty side does once it has read the request
  std::string expect;  // pattern of everything printed after the two URL lines
  int exitCode;
  // When set, judges what is printed after the two URL lines in place of
  // the pattern: for texts too long for one, and that the test process must
  // not hold while it starts the program.
  std::function<bool(std::string_view)> matches = {};
};

std::vector<Fault> faults() {
  const std::string deepEntry = std::string(R"([{"name":"epub_1","isDirectory":true,"x":)") +
                                nested(kDeep, true) + R"(},{"name":"epub_2","isDirectory":true}])";
  const std::string deepAnswer = std::string(kServiceAnswer).substr(0, std::string(kServiceAnswer).size() - 1) +
                                 ",\"x\":" + nested(kDeep, true) + "}";
  const std::string cutListing = R"([{"name":"epub_1","isDirectory":true},{"name":"ep)";
  const std::string cutStats = statsFile(95, 3).substr(0, 8);
  const std::string cutAnswer = R"({"day":"d","booksProcessed":2,)";
  return {
      // Nobody there, or gone before answering.
      {"device refuses", Where::Refused, nullptr, cannotReach(causeWith("[Cc]onnect")), 1},
      {"device resets before headers", Where::Status, thenReset(""), cannotReach(causeWith("reset")), 1},
      {"service resets before headers", Where::Service, thenReset(""), postBroke(causeWith("reset")), 1},

      // Cut off mid-body: the listing fails with the cause, a download leaves
      // its book out, the service's answer counts as far as it came.
      {"listing reset mid-body, Content-Length", Where::Listing,
       thenReset(lengthHead(1000) + cutListing), listingBroke(causeWith("reset")), 1},
      {"listing reset mid-body, chunked", Where::Listing,
       thenReset(kChunkedHead + chunk(cutListing)), listingBroke(causeWith("reset")), 1},
      {"download reset mid-body, Content-Length", Where::Stats,
       thenReset(lengthHead(16) + cutStats), kBookLeftOut, 0},
      {"download reset mid-body, chunked", Where::Stats,
       thenReset(kChunkedHead + chunk(cutStats)), kBookLeftOut, 0},
      // Only the first 16 bytes of the stats file are used, but it counts
      // only when it arrives whole.
      {"download reset after the bytes used, Content-Length", Where::Stats,
       thenReset(lengthHead(100) + statsFile(95, 3)), kBookLeftOut, 0},
      {"download reset after the bytes used, chunked", Where::Stats,
       thenReset(kChunkedHead + chunk(statsFile(95, 3))), kBookLeftOut, 0},
      {"answer reset mid-body, Content-Length", Where::Service,
       thenReset(lengthHead(1000) + cutAnswer), postFailed(lit("HTTP 200: " + cutAnswer)), 1},
      {"answer reset mid-body, chunked", Where::Service,
       thenReset(kChunkedHead + chunk(cutAnswer)), postFailed(lit("HTTP 200: " + cutAnswer)), 1},

      // Chunk sizes that are not hexadecimal.
      {"listing with invalid chunk framing", Where::Listing,
       thenClose(kChunkedHead + chunk(cutListing) + "zz\r\nxyz\r\n0\r\n\r\n"), listingBroke(causeWith("chunk")), 1},
      {"download with invalid chunk framing", Where::Stats,
       thenClose(kChunkedHead + "1g\r\n" + statsFile(95, 3) + "\r\n0\r\n\r\n"), kBookLeftOut, 0},

      // The listing's JSON value is complete; what follows never comes, and
      // the run does not wait for it.
      {"listing complete, then a stall", Where::Listing,
       thenStall(lengthHead(100000) + kTwoBooks), synced(2), 0},
      {"listing complete, then a stalled chunk", Where::Listing,
       thenStall(kChunkedHead + chunk(kTwoBooks)), synced(2), 0},

      // Content-Encoding: gzip over bytes that are not gzip.
      {"listing with invalid gzip", Where::Listing,
       gzipped("[{\"name\":\"epub_1\"}] is not gzip"), listingBroke(causeWith("encod")), 1},
      {"download with invalid gzip", Where::Stats, gzipped(statsFile(95, 3)), kBookLeftOut, 0},
      {"answer with invalid gzip", Where::Service, gzipped(kServiceAnswer),
       postFailed(lit("HTTP 200: ")), 1},

      // A few kilobytes that unpack past the 16 MiB cap.
      {"listing gzip bomb", Where::Listing, gzipped(listingBomb()), listingBroke(kBodyCap), 1},
      {"download gzip bomb", Where::Stats, gzipped(listingBomb()), kBookLeftOut, 0},
      {"answer gzip bomb", Where::Service, gzipped(answerBomb()),
       postFailed(lit("HTTP 200: " + std::string(200, 'x') + "\u2026")), 1},

      // Bodies that claim or send far more than the cap: given up at once
      // when declared, at the cap when sent.
      {"download claims 10 GB", Where::Stats,
       thenStall(lengthHead(std::size_t{10} << 30) + cutStats), kBookLeftOut, 0},
      {"answer claims 10 GB", Where::Service, thenStall(lengthHead(std::size_t{10} << 30)),
       postFailed(lit("HTTP 200: ")), 1},
      {"listing claims 10 GB and never ends", Where::Listing,
       endless(lengthHead(std::size_t{10} << 30), "[", std::string(kNoBook)), listingBroke(kBodyCap), 1},

      // Redirects in a circle, and to schemes the program never speaks.
      {"device redirects in a loop", Where::Status, redirectTo(kStatusPath),
       cannotReach(causeWith("[Rr]edirect")), 1},
      {"device redirects to ftp", Where::Status, redirectTo("ftp://127.0.0.1/api/status"),
       cannotReach(causeWith("ftp")), 1},
      {"device redirects to file", Where::Status, redirectTo("file:///etc/passwd"),
       cannotReach(causeWith("file")), 1},
      {"service redirects in a loop", Where::Service,
       [](Connection& c) {
         c.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/xteink/reading-time\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
       },
       postBroke(causeWith("[Rr]edirect")), 1},
      {"service redirects to file", Where::Service, redirectTo("file:///etc/passwd"),
       postBroke(causeWith("file")), 1},

      // Sizes and depths no real peer sends.
      {"listing of 100,000 entries", Where::Listing,
       lazily([] {
         std::string body = R"([{"name":"epub_1","size":0,"isDirectory":true})";
         for (int i = 0; i < 100000 - 2; ++i) {
           body += ",{\"name\":\"notes_" + std::to_string(i) + ".txt\",\"size\":" + std::to_string(i) +
                   ",\"isDirectory\":false}";
         }
         return body + R"(,{"name":"epub_2","size":0,"isDirectory":true}])";
       }),
       synced(2), 0},
      // Valid: more than a million entries that are no book.
      {"listing of 1.4 million empty entries", Where::Listing,
       lazily([] {
         std::string body = R"([{"name":"epub_1","isDirectory":true})";
         body.reserve(4 * kMiB);
         while (body.size() < 4 * kMiB - 100) body += ",{}";
         return body + R"(,{"name":"epub_2","isDirectory":true}])";
       }),
       synced(2), 0},
      {"listing nested 100,000 deep", Where::Listing, whole(200, nested(kDeep, true)),
       listingFailed(kDecodeError), 1},
      {"listing entry holding a value nested 100,000 deep", Where::Listing, whole(200, deepEntry),
       synced(2), 0},
      {"answer nested 100,000 deep", Where::Service, whole(200, nested(kDeep, false)),
       postFailed(lit("HTTP 200: " + std::string(200, '[') + "\u2026")), 1},
      {"answer holding a value nested 100,000 deep", Where::Service, whole(200, deepAnswer),
       synced(2), 0},

      // Long tokens and bodies far past any real one.
      {"answer of 1 GiB of gzip-packed white space", Where::Service,
       [](Connection& c) {
         static const std::string packed = gzipOfSpaces(kGiB);
         gzipped(packed)(c);
       },
       postFailed(lit("HTTP 200: " + std::string(200, ' ') + "\u2026")), 1},
      {"listing entry whose name is 16 MiB long", Where::Listing,
       lazily([] {
         return R"([{"name":")" + std::string(http::kMaxBody - 200, 'a') +
                R"(","isDirectory":true},{"name":"epub_1","isDirectory":true},)" +
                R"({"name":"epub_2","isDirectory":true}])";
       }),
       synced(2), 0},
      // A folder name no device holds is not a book of it.
      {"listing book folder whose name is 16 MiB long", Where::Listing,
       lazily([] {
         return R"([{"name":"epub_)" + std::string(http::kMaxBody - 200, 'a') +
                R"(","isDirectory":true},{"name":"epub_1","isDirectory":true},)" +
                R"({"name":"epub_2","isDirectory":true}])";
       }),
       synced(2), 0},
      {"listing entry holding a 16 MiB string under an unknown key", Where::Listing,
       lazily([] {
         return R"([{"name":"epub_1","isDirectory":true,"x":")" +
                std::string(http::kMaxBody - 200, 'a') + R"("},{"name":"epub_2","isDirectory":true}])";
       }),
       synced(2), 0},
      {"listing of three million nulls, then a bad literal", Where::Listing,
       lazily([] {
         std::string body = "[";
         for (int i = 0; i < 3'000'000; ++i) body += "null,";
         return body + "nul!]";
       }),
       listingFailed(kDecodeError), 1},
      {"listing of 16 MiB of line breaks inside an empty array", Where::Listing,
       lazily([] { return "[" + std::string(http::kMaxBody - 2, '\n') + "]"; }),
       lit("X4 status: ok\nNo reading_stats.bin found. Read 30s+ on the X4, leave the book, keep "
           "File Transfer on.\n"),
       0},
      // The answer is read and decoded to its end, however long.
      {"answer holding a 16 MiB string under an unknown key", Where::Service,
       lazily([] {
         const std::string answer(kServiceAnswer);
         return answer.substr(0, answer.size() - 1) + R"(,"x":")" +
                std::string(http::kMaxBody - 200, 'a') + "\"}";
       }),
       synced(2), 0},
      {"answer after 16 MiB of white space", Where::Service,
       lazily([] { return std::string(http::kMaxBody - 200, ' ') + kServiceAnswer; }), synced(2), 0},
  };
}

struct Measured {
  std::string name;
  long ms;
  long rssKb;
};

// Runs the program once per fault and checks what it printed, its exit code,
// its time and its peak memory. Returns the measurements.
std::vector<Measured> runFaults(const std::vector<Fault>& rows, long boundKb = kRssBoundKb) {
  // A wrapper (an emulator) would be measured instead of the program.
  const char* wrapper = std::getenv("VXS_TEST_WRAPPER");
  const bool canMeasure = wrapper == nullptr || *wrapper == '\0';
  std::vector<Measured> measured;
  for (const Fault& f : rows) {
    SCOPED_TRACE(f.name);
    // A device check without an HTTP answer makes the program look for the
    // X4 with broadcasts: only where they cannot leave this machine.
    if (f.expect.starts_with(lit("Cannot reach X4: Get ")) && !testing_support::onlyLoopback()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        ADD_FAILURE() << "not inside a private network (make test runs the tests in one)";
      } else {
        std::printf("skipped outside a private network (make test runs the tests in one): %s\n",
                    f.name.c_str());
      }
      continue;
    }
    auto serve = [&f](bool isDevice) {
      return [&f, isDevice](Connection& c) {
        const std::string request = c.readRequest();
        if (request.empty()) return;
        const std::string target = targetOf(request);
        const bool faulty = isDevice ? (f.where == Where::Status && target == kStatusPath) ||
                                           (f.where == Where::Listing && target == kListingPath) ||
                                           (f.where == Where::Stats && target == kStatsPath)
                                     : f.where == Where::Service;
        if (faulty) {
          f.answer(c);
        } else if (isDevice) {
          healthyDevice(target)(c);
        } else {
          whole(200, kServiceAnswer)(c);
        }
      };
    };
    RawServer device(serve(true));
    RawServer service(serve(false));
    const RefusingPort refusing;
    const std::string dev = f.where == Where::Refused ? refusing.url() : device.url();
    const std::string svc = service.url();

    // The child starts as a copy of this process, and that copy's memory
    // counts towards its peak: hand back what earlier cases freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // large blocks go back when freed
    ::malloc_trim(0);
    testing_support::ChildOptions options;
    options.args = {"--varnel", svc, "--host", dev, "--no-pause"};
    const auto start = std::chrono::steady_clock::now();
    const ChildResult r = runProgram(options, "", 30000ms);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    measured.push_back({f.name, static_cast<long>(took.count()), r.maxRssKb});

    const std::string banner =
        "Varnel X4 sync\n--------------\nVarnel:  " + svc + "\nDevice:  " + dev + "\n";
    if (!r.out.starts_with(banner)) {
      ADD_FAILURE() << "no banner:\n" << r.out;
      continue;
    }
    if (f.matches) {
      EXPECT_TRUE(f.matches(std::string_view(r.out).substr(banner.size())))
          << "printed " << r.out.size() - banner.size() << " bytes, starting:\n"
          << r.out.substr(banner.size(), 300);
    } else {
      const std::string pattern =
          replaceAll(replaceAll(f.expect, "@DEV@", lit(dev)), "@SVC@", lit(svc));
      EXPECT_TRUE(std::regex_match(r.out.substr(banner.size()), std::regex(pattern)))
          << "printed:\n" << r.out.substr(banner.size()) << "\nexpected pattern:\n" << pattern;
    }
    EXPECT_EQ(r.exitCode, f.exitCode);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(took, kRunGuard);
    if (canMeasure) {
      EXPECT_GT(r.maxRssKb, 0);
      EXPECT_LT(r.maxRssKb, boundKb);
    }
  }
  return measured;
}

void report(const std::vector<Measured>& measured) {
  std::printf("%-52s %8s %10s\n", "fault", "ms", "peak KiB");
  for (const Measured& m : measured) std::printf("%-52s %8ld %10ld\n", m.name.c_str(), m.ms, m.rssKb);
}

TEST(Faults, EachEndsWithItsMessageAndExitCodeInBoundedTimeAndMemory) {
  report(runFaults(faults()));
}

// Text that runs to the 16 MiB cap without ending its value: white space,
// null entries, and a string of the answer's own that the decoder must hold
// until it ends.
TEST(Faults, TokensAsLongAsTheCapStayWithinABound) {
  const std::vector<Fault> rows{
      {"listing of white space to the cap", Where::Listing, gzipped(spaceBomb()),
       listingBroke(kBodyCap), 1},
      {"listing of null entries to the cap", Where::Listing, gzipped(nullBomb()),
       listingBroke(kBodyCap), 1},
      {"listing of white space that never ends", Where::Listing,
       endless(kChunkedHead, "[", " ", true), listingBroke(kBodyCap), 1},
      {"answer string to the cap", Where::Service, gzipped(stringBomb()),
       postFailed(lit("HTTP 200: {\"day\":\"" + std::string(192, 'a') + "\u2026")), 1},
  };
  report(runFaults(rows));
}

// The answer's own fields are printed as the service gave them, however long.
TEST(Faults, TheAnswersOwnFieldsArePrintedWholeWithinTheBound) {
  constexpr std::size_t kLong = http::kMaxBody - 200;
  // `head`, then `fill` kLong times, then `tail`, and nothing else.
  auto exactly = [](std::string head, char fill, std::string tail) {
    return [=](std::string_view printed) {
      return printed.size() == head.size() + kLong + tail.size() && printed.starts_with(head) &&
             printed.ends_with(tail) &&
             printed.substr(head.size(), kLong).find_first_not_of(fill) == std::string_view::npos;
    };
  };
  const std::string found = "X4 status: ok\nFound 2 book(s) with stats\n";
  const std::vector<Fault> rows{
      {"answer whose error is 16 MiB long", Where::Service,
       lazily([] { return R"({"booksProcessed":0,"error":")" + std::string(kLong, 'e') + "\"}"; }), "",
       1, exactly(found + "Varnel error: ", 'e', "\n")},
      {"answer whose day is 16 MiB long", Where::Service,
       lazily([] {
         return R"({"booksProcessed":2,"booksWithDelta":1,"day":")" + std::string(kLong, 'd') + "\"}";
       }),
       "", 0, exactly(found + "Synced 2 book(s) \u2192 ", 'd', "  +0s\n")},
  };
  report(runFaults(rows));
}

// ---- Stalls, with a short limit ----
// The program's limit is 20 seconds; the same code with a short one shows
// that a peer that stops sending ends the exchange with the limit's error.

constexpr http::Millis kShort{300};

struct Stall {
  std::string name;
  Answer answer;
  // Makes the call against `base` and returns its error text, or
  // "(success)".
  std::function<std::string(http::Client&, const std::string&)> call;
  std::string expect;  // pattern; "@URL@" stands for the base URL
};

template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "(success)" : r.error().text;
}

TEST(Stalls, EndWithTheLimitsErrorAtTheLimit) {
  const std::vector<bookRow> rows{{.BookKey = "epub_1", .TotalSeconds = 95, .SessionCount = 3,
                                   .SpineIndex = std::nullopt, .PageNumber = std::nullopt}};
  auto ping = [](http::Client& c, const std::string& base) { return errorText(pingDevice(c, base)); };
  auto list = [](http::Client& c, const std::string& base) {
    return errorText(listDirectory(c, base, "/.crosspoint"));
  };
  auto download = [](http::Client& c, const std::string& base) {
    return errorText(downloadBytes(c, base, "/.crosspoint/epub_1/reading_stats.bin"));
  };
  auto fetch = [](http::Client& c, const std::string& base) {
    const Result<std::optional<bookRow>> book = fetchBook(c, base, "epub_1");
    return !book ? book.error().text : *book ? "(a row)" : "(nothing)";
  };
  auto post = [&rows](http::Client& c, const std::string& base) {
    return errorText(postBooks(c, base, rows));
  };
  const std::string awaiting = lit("time limit of 300ms exceeded while awaiting headers");
  const std::string timedOut = causeWith("timed out");
  const Stall stalls[] = {
      {"status: no answer", [](Connection& c) { c.stall(); }, ping,
       lit("Get \"") + "@URL@" + lit("/api/status\": ") + awaiting},
      {"status: half a status line", thenStall("HTTP/1.1 20"), ping,
       lit("Get \"") + "@URL@" + lit("/api/status\": ") + awaiting},
      {"listing: stall mid-value", thenStall(lengthHead(1000) + R"([{"name":"epub_1",)"), list,
       lit("Get \"") + "@URL@" + lit("/api/files?path=%2F.crosspoint\": ") + timedOut},
      {"listing: stall mid-chunk", thenStall(kChunkedHead + "100\r\n[{\"name\""), list,
       lit("Get \"") + "@URL@" + lit("/api/files?path=%2F.crosspoint\": ") + timedOut},
      {"download: stall mid-body", thenStall(lengthHead(16) + "TIME"), download,
       lit("Get \"") + "@URL@" + lit("/download?path=%2F.crosspoint%2Fepub_1%2Freading_stats.bin\": ") +
           timedOut},
      // The bytes of the stats file that are used have arrived, the rest of
      // it has not: the book is left out.
      {"book: stall after the bytes used", thenStall(lengthHead(100) + statsFile(95, 3)), fetch,
       lit("Get \"") + "@URL@" + lit("/download?path=%2F.crosspoint%2Fepub_1%2Freading_stats.bin\": ") +
           timedOut},
      {"upload: no answer", [](Connection& c) { c.stall(); }, post,
       lit("Post \"") + "@URL@" + lit("/api/xteink/reading-time\": ") + awaiting},
      // The answer counts as far as it came.
      {"upload: stall mid-answer", thenStall(lengthHead(1000) + R"({"booksProcessed":2,)"), post,
       lit(R"(HTTP 200: {"booksProcessed":2,)")},
      // A whole answer that claims more than it sends is read to the limit,
      // then decoded.
      {"upload: whole answer, then a stall", thenStall(lengthHead(1000) + kServiceAnswer), post,
       lit("(success)")},
  };
  for (const Stall& s : stalls) {
    SCOPED_TRACE(s.name);
    RawServer server([&s](Connection& c) {
      if (!c.readRequest().empty()) s.answer(c);
    });
    http::Client client(kShort);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = s.call(client, server.url());
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string pattern = replaceAll(s.expect, "@URL@", lit(server.url()));
    EXPECT_TRUE(std::regex_match(error, std::regex(pattern))) << error << "\nexpected pattern:\n" << pattern;
    // Ended by the limit, not long after it.
    EXPECT_LT(took, kShort + 2s);
  }
}

// A device whose queue of waiting connections is full loses every
// handshake: the connection is never made, however often it is tried, and
// the exchange ends with the limit's error at the limit.
TEST(Stalls, AConnectionNeverMadeEndsWithTheLimitsErrorAtTheLimit) {
  testing_support::Listener listener;
  listener.fill();
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.port());
  http::Client client(kShort);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorText(pingDevice(client, base)),
            "Get \"" + base + "/api/status\": time limit of 300ms exceeded while awaiting headers");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kShort);
  EXPECT_LT(took, kShort + 2s);
}

}  // namespace
