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

namespace {

// Decodes the answer as it arrives, keeping only its start for quoting.
class AnswerReader final : public http::BodySink {
 public:
  AnswerReader()
      : answer_(kResponseFields),
        reader_(json::Shape::Object, json::After::Nothing, answer_.slots(), answer_) {}

  bool take(std::string_view piece) override {
    start_.append(piece.substr(0, std::min(piece.size(), kQuotedBodyBytes + 1 - start_.size())));
    reader_.write(piece);
    // Once the answer has failed and its quote is complete, nothing that
    // follows can change the outcome.
    return !(reader_.failed() && start_.size() > kQuotedBodyBytes);
  }

  // The body has ended, or reading has stopped.
  Result<syncResponse> finish() {
    if (Status st = reader_.finish(); !st) return std::unexpected(st.error());
    return answer_.takeOne();
  }

  // The body's first 200 bytes, and "…" when there were more.
  std::string quote() const {
    if (start_.size() <= kQuotedBodyBytes) return start_;
    return start_.substr(0, kQuotedBodyBytes) + "…";
  }

 private:
  json::Records<syncResponse, kResponseFields.size()> answer_;
  json::RecordReader reader_;
  std::string start_;
};

}  // namespace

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
  const long status = (*exchange)->status();
  // A body that breaks off, or runs past the cap, is decoded as far as it
  // came: how its reading ended does not matter.
  (void)(*exchange)->read();
  Result<syncResponse> answer = reader.finish();
  if (!answer) return fail("HTTP " + std::to_string(status) + ": " + reader.quote());
  if (!http::isSuccess(status) && answer->Error.empty()) {
    answer->Error = "HTTP " + std::to_string(status);
  }
  return answer;
}
