// The config file decoder against the reference reading of the same rules:
// both must agree on failing, and on both fields when they succeed.
#include <array>
#include <cstdint>

#include "check.hpp"
#include "json_reference.hpp"
#include "settings.hpp"

namespace {

using reference::FieldType;

constexpr std::array<reference::FieldRule, 2> kFields{{
    {"varnelUrl", FieldType::String},
    {"deviceHost", FieldType::String},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const Result<configFile> got = decodeConfig(input);
  const auto want = reference::decode(input, reference::Shape::Object, kFields);

  fuzz::require(got.has_value() == want.has_value(),
                got ? "decoded a config the reference rejects"
                    : "rejected a config the reference decodes");
  if (!got) {
    fuzz::require(!got.error().text.empty(), "failure without an error text");
    return 0;
  }
  fuzz::require(want->size() == 1, "reference gave no single record");
  const reference::Record& r = want->front();
  fuzz::require(got->VarnelURL == reference::stringOf(r[0]), "varnelUrl differs");
  fuzz::require(got->DeviceHost == reference::stringOf(r[1]), "deviceHost differs");
  return 0;
}
