// The Varnel service's reading-time upload: one POST of every book's figures,
// and the service's summary in return.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "book_row.hpp"
#include "error.hpp"
#include "http.hpp"

// The service's answer. A key that is missing or null leaves its field zero.
struct syncResponse {
  bool OK = false;
  std::string Day;                       // the day the upload counted to
  std::int64_t AddedMs = 0;              // reading time this upload added
  std::int64_t AddedParagraphs = 0;
  std::int64_t BooksProcessed = 0;
  std::int64_t BooksWithDelta = 0;       // books with something new
  std::int64_t TotalMsAfter = 0;
  std::int64_t ParagraphCountAfter = 0;
  std::string Error;                     // the service's error message

  bool operator==(const syncResponse&) const = default;
};

// The request body: {"books":[{"bookKey":…,"totalSeconds":…,"sessionCount":…,
// "spineIndex":…|null,"pageNumber":…|null},…]} in one compact form, with
// <, > and & escaped and every byte outside valid UTF-8 written as \ufffd.
std::string encodeBooks(std::span<const bookRow> rows);

// Decodes the service's answer: exactly one JSON object (or null) with only
// JSON white space around it, and every known key of its own type.
Result<syncResponse> decodeSyncResponse(std::string_view body);

// Decodes the service's answer as its body arrives, and keeps the body's
// first 200 bytes to quote should it not decode.
class AnswerReader final : public http::BodySink {
 public:
  AnswerReader();
  ~AnswerReader() override;

  // Takes the next piece of the body. Returns false once the answer has
  // failed and its quote is complete: nothing that follows can change the
  // outcome.
  bool take(std::string_view piece) override;

  // The body has ended, or reading has stopped: the outcome for an answer
  // that came with HTTP status `status`. The answer whenever it decodes,
  // whatever the status; for a status outside 2xx its Error is then never
  // empty ("HTTP %d" if the service gave none). An answer that does not
  // decode fails with "HTTP %d: " and the body's first 200 bytes ("…"
  // appended when there were more), of kind Error::Kind::Body.
  Result<syncResponse> finish(long status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POSTs `rows` to base + "/api/xteink/reading-time" once, and gives the
// answer as AnswerReader::finish does.
Result<syncResponse> postBooks(http::Client& client, std::string_view base,
                               std::span<const bookRow> rows);
