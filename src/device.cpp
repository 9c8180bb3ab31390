#include "device.hpp"

#include <array>

#include "escape.hpp"
#include "json_record.hpp"

namespace {

constexpr std::string_view kBooksDir = "/.crosspoint";
constexpr std::string_view kBookPrefix = "epub_";

constexpr std::array<json::Field<fileEntry>, 3> kEntryFields{{
    {"name", &fileEntry::Name, kMaxFolderName},
    {"size", &fileEntry::Size},
    {"isDirectory", &fileEntry::IsDirectory},
}};

std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  }
  return v;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The parts of the book files that are read; the rest is not examined.
constexpr std::size_t kStatsBytes = 16;
constexpr std::size_t kProgressBytes = 4;

Result<std::unique_ptr<http::Exchange>> get(http::Client& client, std::string url,
                                            http::BodySink& body, bool followUp) {
  return client.send(http::Request{.method = "GET",
                                   .url = std::move(url),
                                   .headers = {},
                                   .body = {},
                                   .followUp = followUp},
                     body);
}

bool isBookFolder(const fileEntry& e) {
  return e.IsDirectory && e.Name.size() > kBookPrefix.size() && e.Name.starts_with(kBookPrefix) &&
         e.Name.size() <= kMaxFolderName;
}

}  // namespace

Status pingDevice(http::Client& client, std::string_view base) {
  http::BodyPrefix nothing(0);  // the body is not read
  // Its answer first shows whether the device closes its connections, so
  // no connection is made ahead of the listing.
  auto exchange = get(client, std::string(base) + "/api/status", nothing, false);
  if (!exchange) return std::unexpected(exchange.error());
  const long status = (*exchange)->status();
  if (!http::isSuccess(status)) return fail(Error::Kind::Status, "HTTP " + std::to_string(status));
  return {};
}

struct ListingReader::Impl {
  explicit Impl(EntryFilter filter) : entries(kEntryFields, std::move(filter)) {}
  json::ArrayReader<fileEntry, kEntryFields.size()> entries;
};

ListingReader::ListingReader(EntryFilter filter)
    : impl_(std::make_unique<Impl>(std::move(filter))) {}
ListingReader::~ListingReader() = default;

bool ListingReader::take(std::string_view piece) { return impl_->entries.take(piece); }

Result<std::vector<fileEntry>> ListingReader::finish() { return impl_->entries.finish(); }

Result<std::vector<fileEntry>> decodeListing(std::string_view body, const EntryFilter& filter) {
  ListingReader reader(filter);
  reader.take(body);
  return reader.finish();
}

Result<std::vector<fileEntry>> listDirectory(http::Client& client, std::string_view base,
                                             std::string_view dir, const EntryFilter& filter,
                                             bool followUp) {
  ListingReader listing(filter);
  auto exchange = get(client, std::string(base) + "/api/files?path=" + escape::query(dir),
                      listing, followUp);
  if (!exchange) return std::unexpected(exchange.error());
  http::Exchange& x = **exchange;
  if (!http::isSuccess(x.status())) {
    return fail(Error::Kind::Status, "list HTTP " + std::to_string(x.status()));
  }
  const Status body = x.read();
  Result<std::vector<fileEntry>> entries = listing.finish();
  // A transfer that broke off explains a decoding failure better than the
  // decoder's "unexpected end".
  if (!entries && !body) return std::unexpected(body.error());
  if (!entries) entries.error().kind = Error::Kind::Body;
  return entries;
}

Result<std::string> downloadBytes(http::Client& client, std::string_view base,
                                  std::string_view path, std::size_t prefix, bool followUp) {
  http::BodyPrefix start(prefix);
  auto exchange = get(client, std::string(base) + "/download?path=" + escape::query(path),
                      start, followUp);
  if (!exchange) return std::unexpected(exchange.error());
  http::Exchange& x = **exchange;
  if (!http::isSuccess(x.status())) {
    return fail(Error::Kind::Status,
                "download HTTP " + std::to_string(x.status()) + " for " + std::string(path));
  }
  if (Status body = x.read(); !body) return std::unexpected(body.error());
  return std::move(start.bytes());
}

std::optional<ReadingStats> decodeReadingStats(std::string_view b) {
  if (b.size() < 16 || !b.starts_with("TIME") || b[4] != 1) return std::nullopt;
  return ReadingStats{le32(b, 8), le32(b, 12)};
}

std::optional<Position> decodeProgress(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  return Position{le16(b, 0), le16(b, 2)};
}

Result<std::optional<bookRow>> fetchBook(http::Client& client, std::string_view base,
                                         std::string_view folder, bool followUp) {
  const std::string dir = std::string(kBooksDir) + "/" + std::string(folder);
  // progress.bin follows good stats, and the next book follows either way.
  const Result<std::string> stats =
      downloadBytes(client, base, dir + "/reading_stats.bin", kStatsBytes, true);
  const std::optional<ReadingStats> s =
      stats ? decodeReadingStats(*stats) : std::nullopt;
  if (!stats) return std::unexpected(stats.error());
  if (stats->empty()) return std::nullopt;
  if (!s) return fail("bad reading_stats.bin for " + std::string(folder));

  bookRow row{.BookKey = std::string(folder),
              .TotalSeconds = s->seconds,
              .SessionCount = s->sessions,
              .SpineIndex = std::nullopt,
              .PageNumber = std::nullopt};
  if (const Result<std::string> progress =
          downloadBytes(client, base, dir + "/progress.bin", kProgressBytes, followUp)) {
    if (const std::optional<Position> p = decodeProgress(*progress)) {
      row.SpineIndex = p->spineIndex;
      row.PageNumber = p->pageNumber;
    }
  }
  return row;
}

Result<std::vector<bookRow>> collectBooks(http::Client& client, std::string_view base,
                                          const BookProgress& progress) {
  // Each request's connection is made while the one before it is answered;
  // whichever way this returns, the series leaves none open for a request
  // that does not come.
  const http::Series series(client);
  // The listing's transfer has ended before the first download starts.
  // Only book folders are kept from the listing, however long it is; books
  // may follow it.
  const Result<std::vector<fileEntry>> entries =
      listDirectory(client, base, kBooksDir, isBookFolder, true);
  if (!entries) return std::unexpected(entries.error());
  const std::size_t total = entries->size();
  if (progress) progress(0, total);
  std::vector<bookRow> rows;
  std::size_t done = 0;
  for (const fileEntry& e : *entries) {
    const bool followUp = ++done < total;
    Result<std::optional<bookRow>> book = fetchBook(client, base, e.Name, followUp);
    if (book && *book) rows.push_back(std::move(**book));
    if (progress) progress(done, total);
  }
  return rows;
}
