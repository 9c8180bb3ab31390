// The directory listing decoder, reading from a stream, against the reference
// reading of the same rules applied to the first JSON value of the input.
// When it succeeds it must have read exactly that value and nothing after it.
// With a filter, it must keep exactly the entries the filter accepts.
#include <array>
#include <cstdint>
#include <sstream>

#include "check.hpp"
#include "device.hpp"
#include "json_reference.hpp"

namespace {

using reference::FieldType;

constexpr std::array<reference::FieldRule, 3> kFields{{
    {"name", FieldType::String},
    {"size", FieldType::Integer},
    {"isDirectory", FieldType::Boolean},
}};

std::streamoff position(std::istream& in) {
  return in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
}

// The length of the input's leading white space and first JSON value, as
// nlohmann's own non-strict stream reading finds it; nothing on bad syntax.
std::optional<std::size_t> firstValueEnd(std::string_view input) {
  std::istringstream in{std::string(input)};
  try {
    nlohmann::json value;
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(position(in));
}

bool sameEntries(const std::vector<fileEntry>& a, const std::vector<fileEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Size != b[i].Size || a[i].IsDirectory != b[i].IsDirectory) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  std::istringstream body{std::string(input)};
  const Result<std::vector<fileEntry>> got = decodeListing(body);
  const std::streamoff consumed = position(body);

  std::optional<std::vector<reference::Record>> want;
  const std::optional<std::size_t> end =
      !input.empty() && static_cast<unsigned char>(input[0]) == 0xEF ? std::nullopt
                                                                     : firstValueEnd(input);
  if (end) want = reference::decode(input.substr(0, *end), reference::Shape::Array, kFields);

  fuzz::require(got.has_value() == want.has_value(),
                got ? "decoded a listing the reference rejects"
                    : "rejected a listing the reference decodes");
  if (!got) {
    fuzz::require(!got.error().text.empty(), "failure without an error text");
    return 0;
  }
  // An array ends with ']' and null with 'l': the read stops right there.
  fuzz::require(consumed >= 0 && static_cast<std::size_t>(consumed) == *end,
                "read a different amount than the first JSON value");
  fuzz::require(input[*end - 1] == ']' || input[*end - 1] == 'l', "read past the first value");

  std::vector<fileEntry> expected;
  for (const reference::Record& r : *want) {
    expected.push_back({reference::stringOf(r[0]), reference::integerOf(r[1]),
                        reference::booleanOf(r[2])});
  }
  fuzz::require(sameEntries(*got, expected), "entries differ");

  const auto book = [](const fileEntry& e) { return e.IsDirectory && e.Name.starts_with("epub_"); };
  std::istringstream again{std::string(input)};
  const Result<std::vector<fileEntry>> books = decodeListing(again, book);
  fuzz::require(books.has_value(), "the filter made the listing fail");
  std::erase_if(expected, [&](const fileEntry& e) { return !book(e); });
  fuzz::require(sameEntries(*books, expected), "filtered entries differ");
  return 0;
}
