#include "service.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "json_record.hpp"
#include "text.hpp"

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

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const text::Utf8Char c = text::decodeUtf8(s);
    if (c.length == 0) {  // not valid UTF-8
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    switch (c.code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c.code < 0x20) {
          out += "\\u00";
          out += kHex[c.code >> 4];
          out += kHex[c.code & 0xF];
        } else {
          out += s.substr(0, c.length);
        }
    }
    s.remove_prefix(c.length);
  }
  out += '"';
}

void appendOptional(std::string& out, const std::optional<std::int64_t>& v) {
  out += v ? text::decimal(*v) : "null";
}

}  // namespace

std::string encodeBooks(std::span<const bookRow> rows) {
  std::string out = "{\"books\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bookRow& r = rows[i];
    if (i > 0) out += ',';
    out += "{\"bookKey\":";
    appendString(out, r.BookKey);
    out += ",\"totalSeconds\":" + text::decimal(r.TotalSeconds);
    out += ",\"sessionCount\":" + text::decimal(r.SessionCount);
    out += ",\"spineIndex\":";
    appendOptional(out, r.SpineIndex);
    out += ",\"pageNumber\":";
    appendOptional(out, r.PageNumber);
    out += '}';
  }
  return out + "]}";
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
    std::vector<syncResponse> all = answer_.take();
    return all.empty() ? syncResponse{} : std::move(all.front());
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
  auto exchange = client.send(request, &reader);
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
