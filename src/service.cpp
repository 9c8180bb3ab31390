#include "service.hpp"

#include <algorithm>
#include <array>

#include "json_record.hpp"
#include "json_writer.hpp"

namespace {

constexpr std::size_t kQuotedBodyBytes = 200;

// The answer's strings are bounded only by the body that holds them.
constexpr std::array<json::Field<syncResponse>, 9> kResponseFields{{
    {"ok", &syncResponse::OK},
    {"day", &syncResponse::Day, http::kMaxBody},
    {"addedMs", &syncResponse::AddedMs},
    {"addedParagraphs", &syncResponse::AddedParagraphs},
    {"booksProcessed", &syncResponse::BooksProcessed},
    {"booksWithDelta", &syncResponse::BooksWithDelta},
    {"totalMsAfter", &syncResponse::TotalMsAfter},
    {"paragraphCountAfter", &syncResponse::ParagraphCountAfter},
    {"error", &syncResponse::Error, http::kMaxBody},
}};

}  // namespace

std::string encodeBooks(std::span<const bookRow> rows) {
  json::Writer out;
  out.beginObject().key("books").beginArray();
  for (const bookRow& r : rows) {
    out.beginObject()
        .key("bookKey").string(r.BookKey)
        .key("totalSeconds").integer(r.TotalSeconds)
        .key("sessionCount").integer(r.SessionCount)
        .key("spineIndex").integer(r.SpineIndex)
        .key("pageNumber").integer(r.PageNumber)
        .endObject();
  }
  return out.endArray().endObject().take();
}

Result<syncResponse> decodeSyncResponse(std::string_view body) {
  return json::decodeObject(body, kResponseFields);
}

struct AnswerReader::Impl {
  json::ObjectReader<syncResponse, kResponseFields.size()> answer{kResponseFields};
  std::string start;  // the body's first bytes, one more than a quote holds
};

AnswerReader::AnswerReader() : impl_(std::make_unique<Impl>()) {}
AnswerReader::~AnswerReader() = default;

bool AnswerReader::take(std::string_view piece) {
  std::string& start = impl_->start;
  start.append(piece.substr(0, std::min(piece.size(), kQuotedBodyBytes + 1 - start.size())));
  return impl_->answer.take(piece) || start.size() <= kQuotedBodyBytes;
}

Result<syncResponse> AnswerReader::finish(long status) {
  Result<syncResponse> answer = impl_->answer.finish();
  if (!answer) {
    const std::string& start = impl_->start;
    const std::string quote =
        start.size() <= kQuotedBodyBytes ? start : start.substr(0, kQuotedBodyBytes) + "…";
    return fail(Error::Kind::Body, "HTTP " + std::to_string(status) + ": " + quote);
  }
  if (!http::isSuccess(status) && answer->Error.empty()) {
    answer->Error = "HTTP " + std::to_string(status);
  }
  return answer;
}

Result<syncResponse> postBooks(http::Client& client, std::string_view base,
                               std::span<const bookRow> rows) {
  http::Request request{
      .method = "POST",
      .url = std::string(base) + "/api/xteink/reading-time",
      .headers = {"Content-Type: application/json", "Ngrok-Skip-Browser-Warning: true"},
      .body = encodeBooks(rows),
  };
  AnswerReader reader;
  auto exchange = client.send(request, reader);
  if (!exchange) return std::unexpected(exchange.error());
  // A body that breaks off, or runs past the cap, is decoded as far as it
  // came: how its reading ended does not matter.
  (void)(*exchange)->read();
  return reader.finish((*exchange)->status());
}
