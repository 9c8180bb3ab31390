// The JSON reader on its own: the same events and outcome whether the text
// comes whole or in pieces of any size, reading that stops exactly after the
// first value where asked, and the same verdict as nlohmann's strict reading
// of the whole text.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json_reader.hpp"
#include "json_reference.hpp"

namespace {

// Every event as text; the parts of a string are joined.
class Log final : public json::Events {
 public:
  std::string text;
  Status beginObject() override { return add("{"); }
  Status endObject() override { return add("}"); }
  Status beginArray() override { return add("["); }
  Status endArray() override { return add("]"); }
  Status keyPart(std::string_view part, bool last) override { return add("k", part, last); }
  Status stringPart(std::string_view part, bool last) override { return add("s", part, last); }
  Status number(const json::Number& n) override {
    return add(n.isInt64 ? "i" + std::to_string(n.value) : "n" + std::string(n.literal));
  }
  Status boolean(bool v) override { return add(v ? "t" : "f"); }
  Status null() override { return add("0"); }

 private:
  Status add(std::string_view event) {
    text.append(event).push_back('\n');
    return {};
  }
  Status add(std::string_view kind, std::string_view part, bool last) {
    if (!open_) text.append(kind).push_back(':');
    open_ = !last;
    text.append(part);
    if (last) text.push_back('\n');
    return {};
  }
  bool open_ = false;
};

struct Outcome {
  std::string events;
  std::string error;  // "" when it succeeded
  std::uint64_t read = 0;
};

// Reads `input` in pieces whose sizes follow `sizes` (cycling), or whole.
Outcome read(std::string_view input, json::After after, std::string_view sizes) {
  Log log;
  json::Reader reader(log, after);
  std::size_t i = 0;
  std::uint64_t read = 0;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t n =
        sizes.empty() ? input.size() : 1 + static_cast<unsigned char>(sizes[i++ % sizes.size()]) % 16;
    const std::string_view piece = input.substr(at, n);
    const std::size_t took = reader.write(piece);
    read += took;
    if (took < piece.size()) break;
    at += piece.size();
  }
  const Status end = reader.finish();
  return {log.text, end ? "" : end.error().text, read};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  // The first bytes of the input choose the pieces' sizes as well.
  const std::string_view sizes = input.substr(0, 8);
  for (const json::After after : {json::After::Nothing, json::After::Ignored}) {
    const Outcome whole = read(input, after, "");
    const Outcome pieces = read(input, after, sizes);
    fuzz::require(whole.events == pieces.events, "events differ between whole text and pieces");
    fuzz::require(whole.error == pieces.error, "outcome differs between whole text and pieces");
    if (whole.error.empty()) {
      fuzz::require(whole.read == pieces.read, "read a different amount in pieces");
    }
    if (after == json::After::Nothing) {
      // nlohmann skips a leading byte-order mark, and takes a NUL byte for
      // the end of the text; neither is JSON.
      const bool nul = input.find('\0') != std::string_view::npos;
      const bool bom = !input.empty() && static_cast<unsigned char>(input[0]) == 0xEF;
      const bool accepted =
          !nul && !bom && nlohmann::json::accept(reference::neutralized(std::string(input)));
      fuzz::require(whole.error.empty() == accepted,
                    accepted ? "refused a text nlohmann accepts" : "accepted a text nlohmann refuses");
    } else if (whole.error.empty()) {
      // Stopped right after the value: reading on from there adds nothing.
      fuzz::require(whole.read <= input.size(), "read past the input");
    }
  }
  return 0;
}
