// The X4 e-reader's File Transfer server: the status check, directory
// listings, file downloads, and the gathering of each book's figures from
// its folder under /.crosspoint.
//
// Every request is a plain GET with no header of the program's own. A status
// outside 200-299 is a failure (of kind Error::Kind::Status); transport
// failures carry the HTTP client's text and kind, and a listing that does
// not decode the decoder's text (of kind Error::Kind::Body).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "book_row.hpp"
#include "error.hpp"
#include "http.hpp"

// One entry of a directory listing.
struct fileEntry {
  std::string Name;          // the name within the listed folder
  std::int64_t Size = 0;     // as the device reports it; not used
  bool IsDirectory = false;
};

// Checks that the device answers: GET base + "/api/status". Succeeds on a
// 2xx status without reading the body; fails with "HTTP %d" otherwise (of
// kind Error::Kind::Status). A failure without a response carries the
// client's error and its kind: NotSent for a URL that cannot be used,
// NoAnswer when the name did not resolve, the connection was refused or
// unreachable or the time limit passed (with the addresses tried).
Status pingDevice(http::Client& client, std::string_view base);

// Which entries of a listing are held; an empty filter holds them all.
using EntryFilter = std::function<bool(const fileEntry&)>;

// Longer than any name the device's storage can hold (255 characters): a
// longer name is no folder on it.
inline constexpr std::size_t kMaxFolderName = 4096;

// Decodes a directory listing as its body arrives: the first JSON value, an
// array of entries or null, and nothing after it. Every entry is decoded and
// checked, but only those that `filter` accepts are held, so entries that are
// not wanted cost no memory however many there are; a name longer than
// kMaxFolderName is held cut to one byte more than that.
class ListingReader final : public http::BodySink {
 public:
  explicit ListingReader(EntryFilter filter = {});
  ~ListingReader() override;

  // Takes the next piece of the body; false once the value is complete or
  // has failed, so that the rest is not read.
  bool take(std::string_view piece) override;
  // The body has ended, or reading has stopped: the entries, or why the
  // listing fails.
  Result<std::vector<fileEntry>> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The listing that `body` holds, read as ListingReader reads it.
Result<std::vector<fileEntry>> decodeListing(std::string_view body, const EntryFilter& filter = {});

// Lists folder `dir` on the device: GET base + "/api/files?path=" + escaped
// dir, keeping the entries that `filter` accepts. Fails with "list HTTP %d"
// outside 2xx. The transfer ends as soon as the listing's JSON value is
// complete, whatever follows it. `followUp`: another request may follow at
// once (http::Request::followUp).
Result<std::vector<fileEntry>> listDirectory(http::Client& client, std::string_view base,
                                             std::string_view dir, const EntryFilter& filter = {},
                                             bool followUp = false);

// Downloads the file at `path`: GET base + "/download?path=" + escaped path,
// and gives its first `prefix` bytes (all of it when shorter). The whole body
// is read all the same: the download fails with the transfer's error when it
// breaks off or is still arriving when the time limit passes, and with
// "download HTTP %d for <path>" outside 2xx. `followUp` as for
// listDirectory.
Result<std::string> downloadBytes(http::Client& client, std::string_view base,
                                  std::string_view path, std::size_t prefix = http::kMaxBody,
                                  bool followUp = false);

struct ReadingStats {
  std::uint32_t seconds;
  std::uint32_t sessions;
};

// reading_stats.bin: at least 16 bytes, "TIME", a version byte of 1, three
// bytes not examined, then seconds and sessions as little-endian 32-bit
// unsigned numbers. Anything else gives nothing.
std::optional<ReadingStats> decodeReadingStats(std::string_view bytes);

struct Position {
  std::uint16_t spineIndex;
  std::uint16_t pageNumber;
};

// progress.bin: at least 4 bytes, spine index and page number as
// little-endian 16-bit unsigned numbers.
std::optional<Position> decodeProgress(std::string_view bytes);

// One book's row from folder `folder` of /.crosspoint. Three outcomes: a row;
// nothing and an error (stats not downloadable or malformed); nothing and no
// error (stats file empty: the book has not been read long enough). A missing
// or short progress.bin leaves the position absent. `followUp`: requests
// for further books follow (http::Request::followUp).
Result<std::optional<bookRow>> fetchBook(http::Client& client, std::string_view base,
                                         std::string_view folder, bool followUp = false);

// How far the gathering of books has come: `done` of `total` book folders
// read, failed ones included.
using BookProgress = std::function<void(std::size_t done, std::size_t total)>;

// The rows of all books on the device, in the listing's order: every folder
// of /.crosspoint whose name starts with "epub_" and goes on after it (and is
// no longer than kMaxFolderName). Books
// that fail are left out silently; only a failed listing is an error.
// `progress`, when given, is told 0 of the count of book folders once the
// listing is decoded, and the new count after each folder is read. The
// requests are a series (http::Series): each one's connection is made while
// the one before it is answered, and when it returns, the client holds no
// connection for another.
Result<std::vector<bookRow>> collectBooks(http::Client& client, std::string_view base,
                                          const BookProgress& progress = {});
