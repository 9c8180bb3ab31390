#include "service.hpp"

#include <array>

#include "json_record.hpp"
#include "text.hpp"

namespace {

constexpr std::size_t kQuotedBodyBytes = 200;

// The answer is a few hundred bytes. One longer than this is read this far,
// which is as good as whole for quoting it, and not decoded any further.
constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;

constexpr std::array<json::Field<syncResponse>, 9> kResponseFields{{
    {"ok", &syncResponse::OK},
    {"day", &syncResponse::Day},
    {"addedMs", &syncResponse::AddedMs},
    {"addedParagraphs", &syncResponse::AddedParagraphs},
    {"booksProcessed", &syncResponse::BooksProcessed},
    {"booksWithDelta", &syncResponse::BooksWithDelta},
    {"totalMsAfter", &syncResponse::TotalMsAfter},
    {"paragraphCountAfter", &syncResponse::ParagraphCountAfter},
    {"error", &syncResponse::Error},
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

Result<syncResponse> postBooks(http::Client& client, std::string_view base,
                               std::span<const bookRow> rows) {
  http::Request request{
      .method = "POST",
      .url = std::string(base) + "/api/xteink/reading-time",
      .headers = {"Content-Type: application/json", "Ngrok-Skip-Browser-Warning: true"},
      .body = encodeBooks(rows),
      .maxBody = kMaxAnswer,
      .prefix = std::nullopt,
  };
  auto exchange = client.send(request);
  if (!exchange) return std::unexpected(exchange.error());
  const long status = (*exchange)->status();
  // A body that breaks off, or runs past its cap, is decoded as far as it
  // came.
  const std::string body = (*exchange)->readAll().bytes;
  Result<syncResponse> answer = decodeSyncResponse(body);
  if (!answer) {
    std::string quoted = body.substr(0, kQuotedBodyBytes);
    if (body.size() > kQuotedBodyBytes) quoted += "…";
    return fail("HTTP " + std::to_string(status) + ": " + quoted);
  }
  if ((status < 200 || status > 299) && answer->Error.empty()) {
    answer->Error = "HTTP " + std::to_string(status);
  }
  return answer;
}
