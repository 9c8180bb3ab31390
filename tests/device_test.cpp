// The X4 client: the two file layouts, the listing's JSON, the gathering of
// books against a scripted device on loopback and against x4-sim, and the
// connections a device that closes each one after its answer sees.
#include "device.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "home_network.hpp"
#include "pieces.hpp"
#include "raw_server.hpp"
#include "test_support.hpp"
#include "wire_x4.hpp"

namespace {

using testing_support::Connection;
using testing_support::httpResponse;
using testing_support::RawServer;
using testing_support::statsFile;

// The limit for exchanges that are meant to run into it, and the one for all
// others, which they never reach: where the code would wait for a stalled
// peer, that wait ends in the limit's failure.
constexpr http::Millis kShort{300};
constexpr http::Millis kAmple{5000};

std::string bytes(std::initializer_list<int> list) {
  std::string b;
  for (const int v : list) b += static_cast<char>(v);
  return b;
}

std::string le32(std::uint32_t v) { return testing_support::littleEndian(v, 4); }

TEST(DecodeReadingStats, NeedsSixteenBytesTimeAndVersionOne) {
  const std::string valid = statsFile(1843, 7);
  struct Case {
    std::string name;
    std::string in;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"3 bytes", "TIM", std::nullopt},
      {"4 bytes", "TIME", std::nullopt},
      {"15 bytes", valid.substr(0, 15), std::nullopt},
      {"16 bytes", valid, {{1843, 7}}},
      {"17 bytes", valid + "x", {{1843, 7}}},
      {"wrong magic", "EMIT" + valid.substr(4), std::nullopt},
      {"lower-case magic", "time" + valid.substr(4), std::nullopt},
      {"version 2", "TIME" + bytes({2, 0, 0, 0}) + valid.substr(8), std::nullopt},
      {"version 0", "TIME" + bytes({0, 0, 0, 0}) + valid.substr(8), std::nullopt},
      {"bytes 5-7 arbitrary", "TIME" + bytes({1, 0xFF, 0x80, 7}) + valid.substr(8), {{1843, 7}}},
      {"all bits set", "TIME" + bytes({1, 0, 0, 0}) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF),
       {{4294967295u, 4294967295u}}},
      {"little-endian", "TIME" + bytes({1, 0, 0, 0, 1, 2, 3, 4, 0x10, 0, 0, 0x80}),
       {{0x04030201u, 0x80000010u}}},
  };
  for (const Case& c : cases) {
    const std::optional<ReadingStats> got = decodeReadingStats(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->seconds, c.want->first) << c.name;
      EXPECT_EQ(got->sessions, c.want->second) << c.name;
    }
  }
}

TEST(DecodeProgress, NeedsFourBytes) {
  struct Case {
    std::string in;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {bytes({2, 0, 0x0A}), std::nullopt},
      {bytes({2, 0, 0x0A, 0}), {{2, 10}}},
      {bytes({14, 0, 3, 0, 27, 0}), {{14, 3}}},
      {bytes({0xFF, 0xFF, 0x34, 0x12}), {{65535, 0x1234}}},
  };
  for (const Case& c : cases) {
    const std::optional<Position> got = decodeProgress(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in.size();
    if (got) {
      EXPECT_EQ(got->spineIndex, c.want->first) << c.in.size();
      EXPECT_EQ(got->pageNumber, c.want->second) << c.in.size();
    }
  }
}

using Entries = std::vector<fileEntry>;

std::string show(const Entries& entries) {
  std::ostringstream os;
  for (const fileEntry& e : entries) os << "{" << e.Name << ", " << e.Size << ", " << e.IsDirectory << "}";
  return os.str();
}

// What the listing reader makes of `body`, the same however the body is cut
// (or the test fails): the entries, or "error: " and the error.
std::string listingHoweverCut(std::string_view body) {
  return testing_support::outcomeHoweverCut(
      body, [] { return ListingReader(); },
      [](ListingReader& reader) {
        const Result<Entries> got = reader.finish();
        return got ? show(*got) : "error: " + got.error().text;
      });
}

// The listing's three fields and its shape; the decoding rules it shares
// with every JSON input are tested with the decoder.
TEST(DecodeListing, ReadsTheFirstValueAsAnArrayOfEntries) {
  struct Case {
    std::string in;
    std::optional<Entries> want;  // nothing: the listing fails
  };
  const Case cases[] = {
      {"null", Entries{}},
      {"[]", Entries{}},
      {R"([{"name":"epub_1","size":0,"isDirectory":true}] <html>not json)",
       Entries{{"epub_1", 0, true}}},
      {R"([{"NAME":"epub_1","SIZE":3,"ISDIRECTORY":true}])", Entries{{"epub_1", 3, true}}},
      {R"([{"name":"a","isEpub":true,"meta":{"x":[1,{"isDirectory":"no"}]},"isDirectory":true}])",
       Entries{{"a", 0, true}}},
      {R"([{"name":null,"size":null,"isDirectory":null}])", Entries{{"", 0, false}}},
      {R"([null,{"name":"b"}])", Entries{{"", 0, false}, {"b", 0, false}}},
      // A key that only starts with a field's name fills nothing, in whatever
      // parts it arrives.
      {R"([{"name)" + std::string(40, 'x') + R"(":"epub_1","isDirectory":true}])",
       Entries{{"", 0, true}}},
      {R"([{"size":12.5}])", std::nullopt},
      {R"([{"size":"12"}])", std::nullopt},
      {R"([{"size":9223372036854775808}])", std::nullopt},
      {R"([{"isDirectory":"true"}])", std::nullopt},
      {R"([{"name":5}])", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Cut anywhere, the body gives the same entries or the same error.
    const std::string cutAnywhere = listingHoweverCut(c.in);
    if (c.want) {
      EXPECT_EQ(cutAnywhere, show(*c.want)) << c.in;
    }
    const Result<Entries> got = decodeListing(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text;
      EXPECT_EQ(show(*got), show(*c.want)) << c.in;
      continue;
    }
    ASSERT_FALSE(got) << c.in;
    // A short readable sentence, without the library's tags.
    const std::string& text = got.error().text;
    EXPECT_FALSE(text.empty()) << c.in;
    EXPECT_LT(text.size(), 200u) << text;
    EXPECT_EQ(text.find("[json"), std::string::npos) << text;
    EXPECT_EQ(text.find("exception"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

// A listing cut off inside a long token must not put all of it (up to the
// 16 MiB a body may hold) into the error the run prints.
TEST(DecodeListing, ErrorsStayShortWhateverTheInput) {
  const std::string cases[] = {
      R"([{"name":")" + std::string(100000, 'a'),
      R"([{")" + std::string(5000, 'k'),
      "[" + std::string(3000, '1'),
  };
  for (const std::string& c : cases) {
    const Result<Entries> got = decodeListing(c);
    ASSERT_FALSE(got);
    EXPECT_LT(got.error().text.size(), 200u) << got.error().text.substr(0, 200);
  }
}

// What the device does for one request.
using Answer = std::function<void(Connection&)>;

Answer ok(std::string body) {
  return [body = std::move(body)](Connection& c) {
    c.send(httpResponse(200, body, "application/octet-stream"));
  };
}

Answer status(int code) {
  return [code](Connection& c) { c.send(httpResponse(code, "Item not found", "text/plain")); };
}

// Declares more than it sends, then closes.
Answer cut(std::string body) {
  return [body = std::move(body)](Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) +
           "\r\nConnection: close\r\n\r\n" + body);
  };
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The request target of a raw request.
std::string targetOf(const std::string& request) {
  const auto start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// A scripted X4: answers are keyed by the request target with its query
// decoded ("/download?path=/.crosspoint/epub_1/progress.bin"); anything else
// gets 404. It can be told to serve one connection at a time, in the order
// they came in, as the device does.
class FakeDevice {
 public:
  explicit FakeDevice(std::map<std::string, Answer> answers, bool oneAtATime = false)
      : answers_(std::move(answers)), oneAtATime_(oneAtATime) {}

  std::string url() const { return server_.url(); }

  // The request targets as they arrived, escaped as sent.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const std::string& r : server_.requests()) out.push_back(targetOf(r));
    return out;
  }

 private:
  void serve(Connection& c) {
    // One at a time, as the device serves them: in the order they came in.
    std::unique_lock lock(busy_, std::defer_lock);
    if (oneAtATime_) {
      lock.lock();
      turn_.wait(lock, [&] { return next_ == c.index(); });
    }
    answer(c);
    if (oneAtATime_) {
      ++next_;
      turn_.notify_all();
    }
  }

  void answer(Connection& c) {
    const std::string request = c.readRequest();
    if (request.empty()) return;
    const auto it = answers_.find(percentDecode(targetOf(request)));
    if (it == answers_.end()) {
      status(404)(c);
    } else {
      it->second(c);
    }
  }

  std::map<std::string, Answer> answers_;
  bool oneAtATime_;
  std::mutex busy_;
  std::condition_variable turn_;
  int next_ = 0;  // the connection whose turn it is
  RawServer server_{[this](Connection& c) { serve(c); }};
};

const std::string kList = "/api/files?path=/.crosspoint";

std::string statsOf(const std::string& folder) {
  return "/download?path=/.crosspoint/" + folder + "/reading_stats.bin";
}
std::string progressOf(const std::string& folder) {
  return "/download?path=/.crosspoint/" + folder + "/progress.bin";
}

std::string dirEntry(const std::string& name, bool isDirectory = true) {
  return R"({"name":")" + name + R"(","size":0,"isDirectory":)" +
         (isDirectory ? "true" : "false") + "}";
}

std::string listing(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (const std::string& e : entries) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

bookRow row(std::string key, std::int64_t seconds, std::int64_t sessions,
            std::optional<std::int64_t> spine = std::nullopt,
            std::optional<std::int64_t> page = std::nullopt) {
  return bookRow{.BookKey = std::move(key), .TotalSeconds = seconds, .SessionCount = sessions,
                 .SpineIndex = spine, .PageNumber = page};
}

std::string show(const Result<std::vector<bookRow>>& rows) {
  if (!rows) return "error: " + rows.error().text;
  std::ostringstream os;
  for (const bookRow& r : *rows) {
    os << r.BookKey << " " << r.TotalSeconds << " " << r.SessionCount << " "
       << (r.SpineIndex ? std::to_string(*r.SpineIndex) : "-") << " "
       << (r.PageNumber ? std::to_string(*r.PageNumber) : "-") << "\n";
  }
  return os.str();
}

TEST(DownloadBytes, ReturnsTheWholeBodyOrFails) {
  const std::string path = "/.crosspoint/epub_1234/progress.bin";
  const std::string target = "/download?path=" + path;
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::string> want;  // the bytes; nothing: it fails
    std::string error;                // the whole text; "" when any will do
  };
  const Case cases[] = {
      {"bytes", ok(bytes({2, 0, 0x0A, 0})), bytes({2, 0, 0x0A, 0}), ""},
      {"empty", ok(""), "", ""},
      {"204", [](Connection& c) { c.send("HTTP/1.1 204 No Content\r\n\r\n"); }, "", ""},
      {"299", [](Connection& c) { c.send(httpResponse(299, "ab", "application/octet-stream")); }, "ab",
       ""},
      {"300", status(300), std::nullopt, "download HTTP 300 for " + path},
      {"404", status(404), std::nullopt, "download HTTP 404 for " + path},
      {"500", status(500), std::nullopt, "download HTTP 500 for " + path},
      {"cut", cut("TIME"), std::nullopt, ""},
      {"stalled mid-body",
       [](Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nTIME");
         c.stall();
       },
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    FakeDevice device({{target, c.answer}});
    http::Client client(c.name == "stalled mid-body" ? kShort : kAmple);
    const Result<std::string> got = downloadBytes(client, device.url(), path);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, *c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got.error().text.starts_with("Get \"" + device.url() + "/download?path=%2F"))
          << c.name << ": " << got.error().text;
    } else {
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }
}

TEST(FetchBook, GivesARowNothingOrAnError) {
  const std::string valid = statsFile(1843, 7);
  FakeDevice device({
      {statsOf("epub_full"), ok(statsFile(0xFFFFFFFF, 3))},
      {progressOf("epub_full"), ok(bytes({2, 0, 0x0A, 0}))},
      {statsOf("epub_noprogress"), ok(valid)},
      {statsOf("epub_shortprogress"), ok(valid)},
      {progressOf("epub_shortprogress"), ok(bytes({2, 0, 0x0A}))},
      {statsOf("epub_brokenprogress"), ok(valid)},
      {progressOf("epub_brokenprogress"), cut("ab")},
      {statsOf("epub_empty"), ok("")},
      {statsOf("epub_stats500"), status(500)},
      {statsOf("epub_bad"), ok("EMIT" + valid.substr(4))},
      {statsOf("epub_cut"), cut(valid.substr(0, 8))},
      // Whole files that break off after the part that is read of them.
      {statsOf("epub_cutafterstats"), cut(valid)},
      {statsOf("epub_cutafterprogress"), ok(valid)},
      {progressOf("epub_cutafterprogress"), cut(bytes({2, 0, 0x0A, 0}))},
      // Files longer than what is read of them: only their start counts, but
      // they are read to their end, which a file past the body cap never
      // reaches.
      {statsOf("epub_longstats"), ok(statsFile(60, 2) + std::string(100000, '\xff'))},
      {progressOf("epub_longstats"), ok(bytes({1, 0, 3, 0}) + std::string(100000, '\xff'))},
      {statsOf("epub_endlessstats"),
       [](Connection& c) {
         const std::string head = statsFile(61, 4);
         const std::string filler = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
         if (!c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + head + "\r\n")) {
           return;
         }
         while (c.send(filler)) {
         }
       }},
  });
  struct Case {
    std::string folder;
    std::optional<bookRow> want;
    std::string error;  // "" for none; "Get" for the client's own text
  };
  const Case cases[] = {
      {"epub_full", row("epub_full", 4294967295, 3, 2, 10), ""},
      {"epub_noprogress", row("epub_noprogress", 1843, 7), ""},
      {"epub_shortprogress", row("epub_shortprogress", 1843, 7), ""},
      {"epub_brokenprogress", row("epub_brokenprogress", 1843, 7), ""},
      {"epub_empty", std::nullopt, ""},
      {"epub_stats500", std::nullopt,
       "download HTTP 500 for /.crosspoint/epub_stats500/reading_stats.bin"},
      {"epub_bad", std::nullopt, "bad reading_stats.bin for epub_bad"},
      {"epub_cut", std::nullopt, "Get"},
      {"epub_cutafterstats", std::nullopt, "Get"},
      {"epub_cutafterprogress", row("epub_cutafterprogress", 1843, 7), ""},
      {"epub_longstats", row("epub_longstats", 60, 2, 1, 3), ""},
      {"epub_endlessstats", std::nullopt, "Get"},
  };
  http::Client client(kAmple);
  for (const Case& c : cases) {
    const Result<std::optional<bookRow>> got = fetchBook(client, device.url(), c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.folder << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.folder;
    } else {
      ASSERT_FALSE(got) << c.folder;
      if (c.error == "Get") {
        EXPECT_TRUE(got.error().text.starts_with("Get \"")) << got.error().text;
      } else {
        EXPECT_EQ(got.error().text, c.error) << c.folder;
      }
    }
  }
}

TEST(CollectBooks, TakesEpubFoldersInTheDevicesOrderAndLeavesOutBadBooks) {
  std::map<std::string, Answer> answers{
      {kList, ok(listing({
                  dirEntry("epub_b"),
                  dirEntry("epub_x", false),  // a file
                  dirEntry("EPUB_abc"),
                  dirEntry("epub_"),
                  dirEntry("fonts"),
                  dirEntry("xepub_c"),
                  dirEntry("epub_a"),
                  dirEntry("epub_stats500"),
                  dirEntry("epub_empty"),
                  dirEntry("epub_bad"),
                  dirEntry("epub_b"),  // fetched again
                  R"({"name":"epub_null","isDirectory":null})",
                  dirEntry("epub_" + std::string(4092, 'l')),  // longer than the device allows
                  dirEntry("epub_" + std::string(4091, 'k')),  // as long as it allows
              }))},
      {statsOf("epub_stats500"), status(500)},
      {statsOf("epub_empty"), ok("")},
      {statsOf("epub_bad"), ok(statsFile(1, 1).substr(0, 15))},
      {statsOf("epub_a"), ok(statsFile(620, 2))},
      {progressOf("epub_a"), status(404)},
      {statsOf("epub_b"), ok(statsFile(1843, 7))},
      {progressOf("epub_b"), ok(bytes({5, 0, 12, 0}))},
      {statsOf("epub_" + std::string(4091, 'k')), ok(statsFile(4, 4))},
  };
  // Folders that must not be taken would give rows too, if asked for.
  for (const std::string wrong : {"epub_x", "EPUB_abc", "epub_", "fonts", "xepub_c", "epub_null"}) {
    answers[statsOf(wrong)] = ok(statsFile(9, 9));
  }
  answers[statsOf("epub_" + std::string(4092, 'l'))] = ok(statsFile(9, 9));
  FakeDevice device(std::move(answers));
  http::Client client(kAmple);
  const Result<std::vector<bookRow>> rows = collectBooks(client, device.url());
  EXPECT_EQ(show(rows), show(std::vector<bookRow>{
                            row("epub_b", 1843, 7, 5, 12),
                            row("epub_a", 620, 2),
                            row("epub_b", 1843, 7, 5, 12),
                            row("epub_" + std::string(4091, 'k'), 4, 4),
                        }));
  const std::vector<std::string> want{
      "/api/files?path=%2F.crosspoint",
      "/download?path=%2F.crosspoint%2Fepub_b%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_b%2Fprogress.bin",
      "/download?path=%2F.crosspoint%2Fepub_a%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_a%2Fprogress.bin",
      "/download?path=%2F.crosspoint%2Fepub_stats500%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_empty%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_bad%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_b%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_b%2Fprogress.bin",
      "/download?path=%2F.crosspoint%2Fepub_" + std::string(4091, 'k') + "%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_" + std::string(4091, 'k') + "%2Fprogress.bin",
  };
  EXPECT_EQ(device.targets(), want);
}

TEST(CollectBooks, EscapesFolderNamesInTheQuery) {
  const std::string accented = "epub_caf\xC3\xA9";
  FakeDevice device({
      {kList, ok(listing({dirEntry("epub_a b"), dirEntry(accented)}))},
      {statsOf("epub_a b"), ok(statsFile(60, 1))},
      {progressOf("epub_a b"), ok(bytes({1, 0, 2, 0}))},
      {statsOf(accented), ok(statsFile(120, 2))},
  });
  http::Client client(kAmple);
  const Result<std::vector<bookRow>> rows = collectBooks(client, device.url());
  EXPECT_EQ(show(rows), show(std::vector<bookRow>{row("epub_a b", 60, 1, 1, 2),
                                                  row(accented, 120, 2)}));
  const std::vector<std::string> want{
      "/api/files?path=%2F.crosspoint",
      "/download?path=%2F.crosspoint%2Fepub_a+b%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_a+b%2Fprogress.bin",
      "/download?path=%2F.crosspoint%2Fepub_caf%C3%A9%2Freading_stats.bin",
      "/download?path=%2F.crosspoint%2Fepub_caf%C3%A9%2Fprogress.bin",
  };
  EXPECT_EQ(device.targets(), want);
}

TEST(CollectBooks, TellsTheCountOfFoldersReadAsItGoes) {
  FakeDevice device({
      {kList, ok(listing({dirEntry("epub_1"), dirEntry("fonts"), dirEntry("epub_2"),
                          dirEntry("epub_3", false), dirEntry("epub_4")}))},
      {statsOf("epub_1"), ok(statsFile(60, 1))},
      {progressOf("epub_1"), ok(bytes({1, 0, 2, 0}))},
      {statsOf("epub_2"), status(500)},
      {statsOf("epub_4"), ok("")},
  });
  // Each report with the number of requests the device had seen by then.
  std::vector<std::string> reports;
  http::Client client(kAmple);
  const Result<std::vector<bookRow>> rows =
      collectBooks(client, device.url(), [&](std::size_t done, std::size_t total) {
        reports.push_back(std::to_string(done) + " of " + std::to_string(total) + " after " +
                          std::to_string(device.targets().size()));
      });
  EXPECT_EQ(show(rows), show(std::vector<bookRow>{row("epub_1", 60, 1, 1, 2)}));
  const std::vector<std::string> want{"0 of 3 after 1", "1 of 3 after 3", "2 of 3 after 4",
                                      "3 of 3 after 5"};
  EXPECT_EQ(reports, want);

  // A failed listing reports nothing.
  FakeDevice failing({{kList, status(503)}});
  reports.clear();
  EXPECT_FALSE(collectBooks(client, failing.url(), [&](std::size_t, std::size_t) {
    reports.push_back("called");
  }));
  EXPECT_EQ(reports, std::vector<std::string>{});
}

// Any status from 200 to 299 is a listing; 300 is not.
TEST(CollectBooks, TakesAListingWithAnyStatusFrom200To299) {
  for (const int code : {200, 299, 300}) {
    FakeDevice device({{kList,
                        [code](Connection& c) {
                          c.send(httpResponse(code, listing({dirEntry("epub_1")})));
                        }},
                       {statsOf("epub_1"), ok(statsFile(1, 1))}});
    http::Client client(kAmple);
    const Result<std::vector<bookRow>> rows = collectBooks(client, device.url());
    EXPECT_EQ(show(rows), code == 300 ? "error: list HTTP 300" : "epub_1 1 1 - -\n") << code;
  }
}

TEST(CollectBooks, FailsOnlyWhenTheListingFails) {
  const std::string good = listing({dirEntry("epub_1")});
  struct Case {
    std::string name;
    Answer answer;
    std::string error;  // the start of the text, or the whole of a decoder's
  };
  const Case cases[] = {
      {"503", status(503), "list HTTP 503"},
      {"301 without a place to go", status(301), "list HTTP 301"},
      {"300", status(300), "list HTTP 300"},
      {"cut with a length", cut(good.substr(0, 20)), "Get \""},
      {"cut while chunked",
       [&](Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + good.substr(0, 20) +
                "\r\n");
       },
       "Get \""},
      {"cut at close", [&](Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + good.substr(0, 20));
       },
       "JSON text ended at byte 20: expected the end of the string"},
      {"object", ok("{}"), "JSON value must be an array or null, not an object"},
      {"html", ok("<html></html>"), "JSON syntax error at byte 0: expected a value, not '<'"},
      {"a quoted size", ok(R"([{"name":"epub_1","size":"12","isDirectory":true}])"),
       "JSON value for \"size\" must be an integer, not a string"},
      {"an element that is a name", ok(R"(["epub_1"])"),
       "JSON array element must be an object or null, not a string"},
  };
  for (const Case& c : cases) {
    FakeDevice device({{kList, c.answer}, {statsOf("epub_1"), ok(statsFile(1, 1))}});
    http::Client client(kAmple);
    const Result<std::vector<bookRow>> rows = collectBooks(client, device.url());
    ASSERT_FALSE(rows) << c.name;
    if (c.error.starts_with("JSON")) {
      EXPECT_EQ(rows.error().text, c.error) << c.name;
    } else {
      EXPECT_TRUE(rows.error().text.starts_with(c.error)) << c.name << ": " << rows.error().text;
    }
    // An answer came: of its status, or of what followed it.
    EXPECT_EQ(rows.error().kind,
              c.error.starts_with("list HTTP") ? Error::Kind::Status : Error::Kind::Body)
        << c.name;
    EXPECT_EQ(device.targets().size(), 1u) << c.name;
  }
}

TEST(CollectBooks, EndsTheListingBeforeTheDownloads) {
  // The array is complete, but the device neither ends the body nor closes
  // the connection, and it serves one connection at a time: the downloads
  // can only be answered once the listing's connection is let go.
  FakeDevice device(
      {
          {kList,
           [](Connection& c) {
             const std::string body = listing({dirEntry("epub_1"), dirEntry("epub_2")});
             char size[16];
             std::snprintf(size, sizeof size, "%zx", body.size());
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n" +
                    std::string(size) + "\r\n" + body + "\r\n");
             c.stall();
           }},
          {statsOf("epub_1"), ok(statsFile(10, 1))},
          {statsOf("epub_2"), ok(statsFile(20, 2))},
      },
      /*oneAtATime=*/true);
  http::Client client(kAmple);
  const Result<std::vector<bookRow>> rows = collectBooks(client, device.url());
  EXPECT_EQ(show(rows), show(std::vector<bookRow>{row("epub_1", 10, 1), row("epub_2", 20, 2)}));
}

TEST(CollectBooks, ALongListingWithoutBooksMakesNoDownload) {
  std::vector<std::string> entries;
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back(i % 2 ? dirEntry("epub_" + n, false) : dirEntry("book_" + n));
  }
  FakeDevice device({{kList, ok(listing(entries))}});
  http::Client client(kAmple);
  const Result<std::vector<bookRow>> rows = collectBooks(client, device.url());
  EXPECT_EQ(show(rows), "");
  EXPECT_EQ(device.targets().size(), 1u);
}

// x4-sim as an older core of the X4's: one client at a time, and after each
// answer it waits up to 2 s for the client to close. Every exchange has a
// limit below that wait, so one that found an earlier connection still open
// would fail. The status check comes first, as in a sync; its body is never
// read.
TEST(CollectBooks, ReadsTheDemoDataFromX4Sim) {
  testing_support::Child sim({.args = {"--root", VXS_DEMO_DIR "/x4", "--port", "0",
                                       "--wait-for-close"},
                              .env = {},
                              .cwd = "",
                              .program = VXS_X4_SIM});
  const std::string base = testing_support::simulatorUrl(sim);
  ASSERT_FALSE(base.empty());
  http::Client client(http::Millis{1500});
  const Status ping = pingDevice(client, base);
  EXPECT_TRUE(ping.has_value()) << ping.error().text;
  // Sorted by name; the empty, malformed and missing stats files and the
  // plain file named like a book are left out.
  EXPECT_EQ(show(collectBooks(client, base)),
            show(std::vector<bookRow>{
                row("epub_10734298431822641152", 1843, 7, 5, 12),
                row("epub_15872034981146203317", 5400, 12, 14, 3),
                row("epub_2283610943577810243", 620, 2),
            }));
}

// ---- Connections to a device that closes each one after its answer ----

using testing_support::getRequest;
using testing_support::WireX4;
using testing_support::WireX4Options;
using End = WireX4::End;

// Three books: one with stats and a position, one not read long enough, and
// one whose stats are malformed, last, so that no request follows them.
std::map<std::string, std::string> threeBooks() {
  return {{"/.crosspoint/epub_a/reading_stats.bin", statsFile(95, 3)},
          {"/.crosspoint/epub_a/progress.bin", testing_support::progressFile(2, 7)},
          {"/.crosspoint/epub_b/reading_stats.bin", ""},
          {"/.crosspoint/epub_c/reading_stats.bin", "TIME"}};
}

// The requests a status check and the gathering of threeBooks() make, in
// order, as the program has always sent them.
std::vector<std::string> threeBooksRequests(const std::string& base) {
  const std::string host = base.substr(std::string("http://").size());
  std::vector<std::string> want = {getRequest(host, "/api/status"),
                                   getRequest(host, "/api/files?path=%2F.crosspoint")};
  for (const char* file : {"epub_a%2Freading_stats.bin", "epub_a%2Fprogress.bin",
                           "epub_b%2Freading_stats.bin", "epub_c%2Freading_stats.bin"}) {
    want.push_back(getRequest(host, std::string("/download?path=%2F.crosspoint%2F") + file));
  }
  return want;
}

// The status check and the gathering, as a sync makes them.
Result<std::vector<bookRow>> checkAndCollect(http::Client& client, const std::string& base) {
  if (const Status ping = pingDevice(client, base); !ping) {
    return std::unexpected(ping.error());
  }
  return collectBooks(client, base);
}

std::string show(const std::vector<WireX4::Connection>& connections) {
  std::ostringstream out;
  for (const WireX4::Connection& c : connections) {
    out << "#" << c.made << (c.waiting ? " waiting, " : " ") << c.requests.size()
        << " request(s), ended "
        << (c.end == End::AfterAnswer ? "after the answer"
            : c.end == End::ByClient  ? "by the client"
            : c.end == End::DroppedIdle ? "by the server, idle"
                                        : "not")
        << "\n";
  }
  return out.str();
}

// Whether every request after the listing came on a connection that was
// made already when the device came to take it (the status check's answer
// shows that the device closes its connections, and the listing is the
// first request after it).
bool afterTheListingOnConnectionsMadeAhead(const std::vector<WireX4::Connection>& seen) {
  for (const WireX4::Connection& c : seen) {
    if (c.made >= 2 && !c.requests.empty() && !c.waiting) return false;
  }
  return true;
}

// The device sees each request once, in order, each on a connection of its
// own, and every connection ends: the one made ahead for a request that then
// did not come (malformed stats on the last book) is closed by the program
// at once, never left for the device to drop.
TEST(DeviceConnections, EachRequestOnceInOrderAndNoConnectionLeftOpen) {
  WireX4 device(threeBooks(), WireX4Options{.work = http::Millis{20}});
  {
    http::Client client(kAmple);
    EXPECT_EQ(show(checkAndCollect(client, device.url())), show(std::vector<bookRow>{
                                                               row("epub_a", 95, 3, 2, 7),
                                                           }));
    // The client is still there: nothing may wait for its end.
    const std::vector<WireX4::Connection> seen = device.connections();
    EXPECT_EQ(requestsOf(seen), threeBooksRequests(device.url()));
    std::size_t unused = 0;
    for (const WireX4::Connection& c : seen) {
      EXPECT_LE(c.requests.size(), 1u) << show(seen);
      EXPECT_NE(c.end, End::DroppedIdle) << show(seen);
      if (c.requests.empty()) ++unused;
    }
    // Only the connection made for a request after the last book's stats.
    EXPECT_EQ(unused, 1u) << show(seen);
    EXPECT_TRUE(afterTheListingOnConnectionsMadeAhead(seen)) << show(seen);
  }
}

// A listing without books: the connection made ahead for a first download
// is closed at once.
TEST(DeviceConnections, NoBooksLeaveNoConnectionOpen) {
  WireX4 device({{"/.crosspoint/fonts/a.bin", "x"}}, WireX4Options{.work = http::Millis{20}});
  http::Client client(kAmple);
  EXPECT_EQ(show(checkAndCollect(client, device.url())), "");
  const std::vector<WireX4::Connection> seen = device.connections();
  ASSERT_EQ(seen.size(), 3u) << show(seen);
  EXPECT_EQ(seen[2].requests.size(), 0u) << show(seen);
  EXPECT_EQ(seen[2].end, End::ByClient) << show(seen);
}

// A connection made ahead that the server drops before it is used, or that
// has grown older than the client's limit, is not used: the request connects
// afresh and goes out once, and the books come out as always.
TEST(DeviceConnections, ASpareDroppedByTheServerOrTooOldIsNotUsed) {
  struct Case {
    const char* what;
    WireX4Options device;
    http::Millis serverWait;  // which the spare limit follows
    End spareEnd;  // how each spare ends
  };
  const Case cases[] = {
      {"dropped by a server that serves at once and waits 20 ms for a request",
       {.oneAtATime = false, .requestWait = http::Millis{20}, .work = http::Millis{150}},
       http::Millis{5000}, End::DroppedIdle},
      {"older than a limit of 10 ms at a device that takes 60 ms an answer",
       {.work = http::Millis{60}}, http::Millis{12}, End::ByClient},
  };
  for (const Case& c : cases) {
    WireX4 device(threeBooks(), c.device);
    http::Client client(kAmple, platform::systemEnv(), http::kDefaultEndGrace,
                        http::ConnectionRules{.makeConnections = true,
                                              .spares = {.serverWait = c.serverWait}});
    EXPECT_EQ(show(checkAndCollect(client, device.url())),
              show(std::vector<bookRow>{row("epub_a", 95, 3, 2, 7)}))
        << c.what;
    const std::vector<WireX4::Connection> seen = device.connections();
    EXPECT_EQ(requestsOf(seen), threeBooksRequests(device.url())) << c.what;
    std::size_t spares = 0;
    for (const WireX4::Connection& c2 : seen) {
      EXPECT_LE(c2.requests.size(), 1u) << c.what << "\n" << show(seen);
      if (!c2.requests.empty()) continue;
      ++spares;
      EXPECT_EQ(c2.end, c.spareEnd) << c.what << "\n" << show(seen);
    }
    // One for each request after the listing's, and one after the last
    // book's stats.
    EXPECT_EQ(spares, 5u) << c.what << "\n" << show(seen);
  }
}

// A server that keeps its connections gets no connection made ahead: all
// the requests go over the one connection.
TEST(DeviceConnections, AServerThatKeepsConnectionsSeesOnlyOne) {
  WireX4 device(threeBooks(), WireX4Options{.keepAlive = true, .work = http::Millis{20}});
  {
    http::Client client(kAmple);
    EXPECT_EQ(show(checkAndCollect(client, device.url())),
              show(std::vector<bookRow>{row("epub_a", 95, 3, 2, 7)}));
  }
  const std::vector<WireX4::Connection> seen = device.connections();
  ASSERT_EQ(seen.size(), 1u) << show(seen);
  EXPECT_EQ(seen[0].requests, threeBooksRequests(device.url()));
}

// An IPv6 server gets connections made ahead as an IPv4 one does.
TEST(DeviceConnections, AnIpv6ServerGetsConnectionsMadeAhead) {
  std::optional<WireX4> device;
  try {
    device.emplace(threeBooks(), WireX4Options{.work = http::Millis{20}, .ipv6 = true});
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback address here: " << e.what();
  }
  http::Client client(kAmple);
  EXPECT_EQ(show(checkAndCollect(client, device->url())),
            show(std::vector<bookRow>{row("epub_a", 95, 3, 2, 7)}));
  const std::vector<WireX4::Connection> seen = device->connections();
  EXPECT_EQ(requestsOf(seen), threeBooksRequests(device->url()));
  EXPECT_TRUE(afterTheListingOnConnectionsMadeAhead(seen)) << show(seen);
  for (const WireX4::Connection& c : seen) EXPECT_NE(c.end, End::DroppedIdle) << show(seen);
}

// A server that keeps some connections and closes others: the last book's
// stats are answered on a connection it keeps, so its progress.bin goes out
// on that one, without the connection made ahead meanwhile, which is closed
// at once. None is left open while the client lives on, as it does through
// the upload in a sync.
TEST(DeviceConnections, AServerThatKeepsSomeConnectionsIsLeftNoneUnused) {
  const std::map<std::string, std::string> books = {
      {"/.crosspoint/epub_a/reading_stats.bin", statsFile(95, 3)},
      {"/.crosspoint/epub_a/progress.bin", testing_support::progressFile(2, 7)},
      {"/.crosspoint/epub_b/reading_stats.bin", statsFile(40, 1)},
      {"/.crosspoint/epub_b/progress.bin", testing_support::progressFile(1, 4)}};
  WireX4 device(books, WireX4Options{.requestWait = http::Millis{1000},
                                     .work = http::Millis{20},
                                     .keepsAfter = [](const std::string& target) {
                                       return target.ends_with("epub_b%2Freading_stats.bin");
                                     }});
  http::Client client(kAmple);
  EXPECT_EQ(show(checkAndCollect(client, device.url())),
            show(std::vector<bookRow>{row("epub_a", 95, 3, 2, 7), row("epub_b", 40, 1, 1, 4)}));
  const std::vector<WireX4::Connection> seen = device.connections();
  const std::string host = device.url().substr(std::string("http://").size());
  std::vector<std::string> want = {getRequest(host, "/api/status"),
                                   getRequest(host, "/api/files?path=%2F.crosspoint")};
  for (const char* file : {"epub_a%2Freading_stats.bin", "epub_a%2Fprogress.bin",
                           "epub_b%2Freading_stats.bin", "epub_b%2Fprogress.bin"}) {
    want.push_back(getRequest(host, std::string("/download?path=%2F.crosspoint%2F") + file));
  }
  EXPECT_EQ(requestsOf(seen), want);
  for (const WireX4::Connection& c : seen) {
    if (c.requests.empty()) {
      EXPECT_EQ(c.end, End::ByClient) << show(seen);
    }
  }
}

// The device can take the connection made ahead before the request's own
// (WireX4Options::overtaken): on a link that lost the last handshake
// segment of the request's connection and held the request back past the
// spare's handshake. Loopback acknowledges the request at once, as such a
// link would have once it arrived; a request acknowledged the first time it
// went out is taken to have come first, and its spare to wait behind it
// (on a link that keeps packets in order, as Wi-Fi does, nothing else can
// happen), so the spare is kept. The device waits on it until it drops it
// (1 s here), then answers the request, once; no other connection is made
// for the request meanwhile, and connections made ahead serve those after
// it again. (A request that was lost is not acknowledged, and its spare is
// closed once the answer wait has passed: connection_policy_test.)
TEST(DeviceConnections, ASpareTakenBeforeARequestAcknowledgedAtOnceIsWaitedOut) {
  WireX4 device(threeBooks(), WireX4Options{.requestWait = http::Millis{1000},
                                            .work = http::Millis{20},
                                            .overtaken = 2});
  http::Client client(kAmple, platform::systemEnv(), http::kDefaultEndGrace,
                      http::ConnectionRules{.makeConnections = true,
                                            .spares = {.answerWait = http::Millis{50}}});
  EXPECT_EQ(show(checkAndCollect(client, device.url())),
            show(std::vector<bookRow>{row("epub_a", 95, 3, 2, 7)}));
  const std::vector<WireX4::Connection> seen = device.connections();
  EXPECT_EQ(requestsOf(seen), threeBooksRequests(device.url()));
  ASSERT_GE(seen.size(), 4u) << show(seen);
  // Taken third: the connection made after the request on the second.
  EXPECT_EQ(seen[2].made, 3u) << show(seen);
  EXPECT_TRUE(seen[2].requests.empty()) << show(seen);
  EXPECT_EQ(seen[2].end, End::DroppedIdle) << show(seen);
  // No other connection was made for the request held up: the next ones
  // each carried a request (but the last, made while the last book's
  // stats, which are bad, were downloaded), and the one after the next came
  // on a connection made ahead again.
  ASSERT_EQ(seen.size(), 8u) << show(seen);
  for (std::size_t i = 3; i + 1 < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].requests.empty()) << i << "\n" << show(seen);
    EXPECT_NE(seen[i].end, End::DroppedIdle) << show(seen);
  }
  EXPECT_TRUE(seen[5].waiting) << show(seen);
}

// A connection made ahead whose handshake is lost (WireX4Options::
// queueFullDuring) would be made only when the client's system sends it
// again, a second later. The request that wants it waits about one round
// trip for it, then connects afresh: with a time limit well below that
// second, every exchange succeeds.
TEST(DeviceConnections, ASpareWhoseHandshakeIsLostIsNotWaitedFor) {
  WireX4 device(threeBooks(), WireX4Options{.work = http::Millis{20}, .queueFullDuring = 2});
  http::Client client(http::Millis{600});
  EXPECT_EQ(show(checkAndCollect(client, device.url())),
            show(std::vector<bookRow>{row("epub_a", 95, 3, 2, 7)}));
  const std::vector<WireX4::Connection> seen = device.connections();
  EXPECT_EQ(requestsOf(seen), threeBooksRequests(device.url()));
  EXPECT_TRUE(device.queueWasFilled());
  for (const WireX4::Connection& c : seen) EXPECT_NE(c.end, End::DroppedIdle) << show(seen);
}

// On lwIP, the X4's own TCP/IP stack (x4-sim --stack lwip), with its
// delayed acknowledgements, its slow timers and its backlog that counts
// half-open connections: the demo books come out as on any server, the
// device is asked each thing once, every request after the listing comes on
// a connection made ahead that was already waiting when the device came to
// it, and the device drops none of them for want of a request.
class DeviceConnectionsOnLwip : public testing_support::LwipNetworkTest {};

TEST_F(DeviceConnectionsOnLwip, EachRequestOnceOnAConnectionMadeAheadAndNoneLeftOpen) {
  std::unique_ptr<testing_support::Child> sim = net->startLwipX4({"--delay-ms", "20"});
  net->onComputer([] {
    http::Client client(kAmple);
    EXPECT_EQ(show(checkAndCollect(client, std::string("http://") +
                                               testing_support::HomeNetwork::kLwipX4)),
              show(std::vector<bookRow>{
                  row("epub_10734298431822641152", 1843, 7, 5, 12),
                  row("epub_15872034981146203317", 5400, 12, 14, 3),
                  row("epub_2283610943577810243", 620, 2),
              }));
  });
  sim->terminate();
  const std::string report = sim->finish(http::Millis{10000}).err;
  testing_support::expectDemoSyncOnConnectionsMadeAhead(report);
}

}  // namespace
