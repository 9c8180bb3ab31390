// The directory listing decoder, fed the input in pieces as a body arrives,
// against the reference reading of the same rules applied to the first JSON
// value of the input. When it succeeds it must have read exactly that value
// and nothing after it. With a filter, it must keep exactly the entries the
// filter accepts.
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

// The length of the input's leading white space and first JSON value, as
// nlohmann's own non-strict stream reading finds it; nothing on bad syntax.
std::optional<std::size_t> firstValueEnd(std::string_view input) {
  std::istringstream in{reference::neutralized(std::string(input))};
  try {
    nlohmann::json value;
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in));
}

// Feeds `input` to a listing reader in pieces of 1, 2, 3, ... 7 bytes, as a
// body might arrive, until the reader wants no more.
Result<std::vector<fileEntry>> readInPieces(std::string_view input, const EntryFilter& keep) {
  ListingReader reader(keep);
  for (std::size_t at = 0, n = 1; at < input.size(); at += n, n = n % 7 + 1) {
    if (!reader.take(input.substr(at, n))) break;
  }
  return reader.finish();
}

// How many bytes of `input` a listing reader fed a byte at a time takes
// before it wants no more: all of them if it never says so.
std::size_t bytesTaken(std::string_view input) {
  ListingReader reader;
  for (std::size_t at = 0; at < input.size(); ++at) {
    if (!reader.take(input.substr(at, 1))) return at + 1;
  }
  return input.size();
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
  const Result<std::vector<fileEntry>> got = readInPieces(input, {});
  const Result<std::vector<fileEntry>> whole = decodeListing(input);
  fuzz::require(got.has_value() == whole.has_value() &&
                    (got ? got->size() == whole->size() : got.error().text == whole.error().text),
                "pieces and the whole text differ");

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
  fuzz::require(bytesTaken(input) == *end, "read a different amount than the first JSON value");
  fuzz::require(input[*end - 1] == ']' || input[*end - 1] == 'l', "read past the first value");

  std::vector<fileEntry> expected;
  for (const reference::Record& r : *want) {
    // A name past the folder bound is held cut one byte past it.
    std::string name = reference::stringOf(r[0]);
    if (name.size() > kMaxFolderName) name.resize(kMaxFolderName + 1);
    expected.push_back({std::move(name), reference::integerOf(r[1]), reference::booleanOf(r[2])});
  }
  fuzz::require(sameEntries(*got, expected), "entries differ");

  const auto book = [](const fileEntry& e) { return e.IsDirectory && e.Name.starts_with("epub_"); };
  const Result<std::vector<fileEntry>> books = readInPieces(input, book);
  fuzz::require(books.has_value(), "the filter made the listing fail");
  std::erase_if(expected, [&](const fileEntry& e) { return !book(e); });
  fuzz::require(sameEntries(*books, expected), "filtered entries differ");
  return 0;
}
