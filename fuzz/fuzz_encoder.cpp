// The request-body encoder: rows made from the input (a key of any bytes, two
// integers, two optional integers) must give compact JSON that parses and
// reads back to the rows, with each byte outside well-formed UTF-8 as U+FFFD,
// and with <, >, &, U+2028 and U+2029 never written as themselves.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "service.hpp"
#include "utf8_reference.hpp"

namespace {

// A row started on the last input bytes is still complete: with nothing left, FuzzedDataProvider
// gives the lowest value of the range, so the bool is false and the integer is the smallest int64.
std::optional<std::int64_t> maybeInteger(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return in.ConsumeIntegral<std::int64_t>();
}

// No white space between tokens: only inside strings.
bool compact(std::string_view out) {
  bool inString = false;
  bool escaped = false;
  for (const char c : out) {
    if (inString) {
      if (escaped) {
        // An escape covers one byte only. In "a\\" the second backslash is used up here, so the
        // quote after it closes the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  // A string left open fails as well.
  return !inString;
}

// nlohmann stores a parsed integer without a minus sign as unsigned, and is_number_integer() is
// true for both kinds. Asking for unsigned when `want` is 0 or more therefore refuses "-0", which
// would otherwise compare equal to 0.
bool sameInteger(const nlohmann::ordered_json& v, std::int64_t want) {
  return v.is_number_integer() && v.get<std::int64_t>() == want &&
         (want < 0 || v.is_number_unsigned());
}

bool sameOptional(const nlohmann::ordered_json& v, const std::optional<std::int64_t>& want) {
  return want ? sameInteger(v, *want) : v.is_null();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<bookRow> rows;
  // Each pass uses up at least one byte, so the loop ends; 64 caps the rows. Empty input gives no
  // rows, and the body must then still hold an empty array, since null fails the is_array() check
  // below.
  while (in.remaining_bytes() > 0 && rows.size() < 64) {
    bookRow row;
    row.BookKey = in.ConsumeRandomLengthString(256);
    row.TotalSeconds = in.ConsumeIntegral<std::int64_t>();
    row.SessionCount = in.ConsumeIntegral<std::int64_t>();
    row.SpineIndex = maybeInteger(in);
    row.PageNumber = maybeInteger(in);
    rows.push_back(std::move(row));
  }

  const std::string out = encodeBooks(rows);
  fuzz::require(out.starts_with('{') && out.ends_with('}'), "body is not framed by { and }");
  fuzz::require(compact(out), "white space between tokens");
  // The whole body can be searched, not just its strings, because JSON's own syntax uses none of
  // these characters.
  fuzz::require(out.find_first_of("<>&") == std::string::npos, "raw <, > or &");
  fuzz::require(out.find("\xE2\x80\xA8") == std::string::npos &&
                    out.find("\xE2\x80\xA9") == std::string::npos,
                "raw U+2028 or U+2029");

  // The parser rejects malformed UTF-8 and raw control characters in strings.
  const auto doc = nlohmann::ordered_json::parse(out, nullptr, /*allow_exceptions=*/false);
  fuzz::require(!doc.is_discarded(), "body is not JSON");
  // contains() has to come before doc["books"]: `doc` is const, and operator[] on a const object
  // requires the key to exist.
  fuzz::require(doc.is_object() && doc.size() == 1 && doc.contains("books") &&
                    doc["books"].is_array(),
                "body is not {\"books\":[...]}");
  const auto& books = doc["books"];
  // Equal sizes keep books[i] in range in the loop below.
  fuzz::require(books.size() == rows.size(), "number of books differs");

  static constexpr std::array<const char*, 5> kKeys = {"bookKey", "totalSeconds", "sessionCount",
                                                       "spineIndex", "pageNumber"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& b = books[i];
    const bookRow& r = rows[i];
    fuzz::require(b.is_object() && b.size() == kKeys.size(), "a book is not an object of 5 keys");
    std::size_t k = 0;
    // This works only because ordered_json keeps members in text order; plain nlohmann::json would
    // sort them by key. Passing it also proves that the five keys looked up next exist.
    for (auto it = b.begin(); it != b.end(); ++it, ++k) {
      fuzz::require(it.key() == kKeys[k], "keys out of order");
    }
    fuzz::require(b["bookKey"].is_string() &&
                      b["bookKey"].get<std::string>() == reference::replaceInvalid(r.BookKey),
                  "bookKey does not read back");
    fuzz::require(sameInteger(b["totalSeconds"], r.TotalSeconds), "totalSeconds differs");
    fuzz::require(sameInteger(b["sessionCount"], r.SessionCount), "sessionCount differs");
    fuzz::require(sameOptional(b["spineIndex"], r.SpineIndex), "spineIndex differs");
    fuzz::require(sameOptional(b["pageNumber"], r.PageNumber), "pageNumber differs");
  }
  return 0;
}
