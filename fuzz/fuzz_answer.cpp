// The service answer decoder against the reference reading of the same
// rules: both must agree on failing, and on every field when they succeed.
#include <array>
#include <cstdint>

#include "check.hpp"
#include "json_reference.hpp"
#include "service.hpp"

namespace {

using reference::FieldType;

// The order here is a contract: reference::decode fills each record in this table's order, so r[0]
// to r[8] below run from ok to error. Moving a row without moving its index there would compare
// the wrong fields.
constexpr std::array<reference::FieldRule, 9> kFields{{
    {"ok", FieldType::Boolean},
    {"day", FieldType::String},
    {"addedMs", FieldType::Integer},
    {"addedParagraphs", FieldType::Integer},
    {"booksProcessed", FieldType::Integer},
    {"booksWithDelta", FieldType::Integer},
    {"totalMsAfter", FieldType::Integer},
    {"paragraphCountAfter", FieldType::Integer},
    {"error", FieldType::String},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const Result<syncResponse> got = decodeSyncResponse(input);
  const auto want = reference::decode(input, reference::Shape::Object, kFields);

  // Past this check a decoded `got` means `want` holds a value too, which is what lets the code
  // below dereference both.
  fuzz::require(got.has_value() == want.has_value(),
                got ? "decoded an answer the reference rejects"
                    : "rejected an answer the reference decodes");
  if (!got) {
    fuzz::require(!got.error().text.empty(), "failure without an error text");
    return 0;
  }
  // The text null also gives one record, with every value unset; those then read as false, 0 and
  // the empty string below, so null must decode to a syncResponse of zeros.
  fuzz::require(want->size() == 1, "reference gave no single record");
  const reference::Record& r = want->front();
  using reference::booleanOf, reference::integerOf, reference::stringOf;
  const syncResponse expected{
      .OK = booleanOf(r[0]),
      .Day = stringOf(r[1]),
      .AddedMs = integerOf(r[2]),
      .AddedParagraphs = integerOf(r[3]),
      .BooksProcessed = integerOf(r[4]),
      .BooksWithDelta = integerOf(r[5]),
      .TotalMsAfter = integerOf(r[6]),
      .ParagraphCountAfter = integerOf(r[7]),
      .Error = stringOf(r[8]),
  };
  fuzz::require(*got == expected, "decoded answer differs from the reference");
  return 0;
}
