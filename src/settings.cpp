#include "settings.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "json_record.hpp"
#include "text.hpp"

namespace {

struct FlagInfo {
  std::string_view name;
  bool isBool;
  std::string_view description;
};

// In the order the usage listing shows them.
constexpr std::array<FlagInfo, 3> kFlags{{
    {"host", false, "X4 File Transfer base URL"},
    {"no-pause", true, "Do not wait for Enter before exit"},
    {"varnel", false, "Varnel base URL (https://…)"},
}};

// Characters that are shown escaped: controls, white space other than the
// plain space, format characters, surrogates, private use, noncharacters, and
// the planes where nothing is assigned. (Unassigned code points elsewhere are
// not told apart; they are shown as they are.)
constexpr std::array<std::pair<char32_t, char32_t>, 24> kUnprintable{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
}};

bool isPrintable(char32_t c) {
  for (const auto& [from, to] : kUnprintable) {
    if (c >= from && c <= to) return false;
  }
  if (c >= 0x40000 && c <= 0xE00FF) return false;  // planes 4 to 13, tags
  if (c >= 0xE01F0) return false;                  // after the variation selectors
  return (c & 0xFFFE) != 0xFFFE;  // the noncharacters at the end of each plane
}

// `s` between double quotes, with \" and \\ and escapes for what cannot be
// printed: \n and friends, \xNN for other ASCII controls and stray bytes,
// \uNNNN or \UNNNNNNNN for other characters.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::string& out, std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
  };
  std::string out = "\"";
  while (!s.empty()) {
    const text::Utf8Char c = text::decodeUtf8(s);
    if (c.length == 0) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view seq = s.substr(0, c.length);
    s.remove_prefix(c.length);
    switch (c.code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(c.code)) {
      out += seq;
    } else if (c.code < 0x80) {
      out += "\\x";
      hex(out, c.code, 2);
    } else if (c.code < 0x10000) {
      out += "\\u";
      hex(out, c.code, 4);
    } else {
      out += "\\U";
      hex(out, c.code, 8);
    }
  }
  return out + "\"";
}

std::optional<bool> parseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

constexpr std::array<json::Field<configFile>, 2> kConfigFields{{
    {"varnelUrl", &configFile::VarnelURL},
    {"deviceHost", &configFile::DeviceHost},
}};

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagInfo& f : kFlags) {
    out += "  -" + std::string(f.name) + (f.isBool ? "" : " string") + "\n    \t" +
           std::string(f.description) + "\n";
  }
  return out;
}

std::expected<Flags, CommandLineExit> parseFlags(std::span<const std::string> args) {
  const std::string program = args.empty() ? "varnel-xteink-sync" : args.front();
  auto mistake = [&](const std::string& line) {
    return std::unexpected(CommandLineExit{2, line + "\n" + usage(program)});
  };
  Flags flags;
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return mistake("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string> joined;
    if (const auto eq = name.find('=', 1); eq != name.npos) {
      joined = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagInfo* flag = nullptr;
    for (const FlagInfo& f : kFlags) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) {
      if (name == "h" || name == "help") return std::unexpected(CommandLineExit{0, usage(program)});
      return mistake("flag provided but not defined: -" + name);
    }
    if (flag->isBool) {
      const std::optional<bool> v = joined ? parseBool(*joined) : true;
      if (!v) {
        return mistake("invalid boolean value " + quote(*joined) + " for -" + name +
                       ": parse error");
      }
      flags.noPause = *v;
      continue;
    }
    if (!joined) {
      if (i == args.size()) return mistake("flag needs an argument: -" + name);
      joined = args[i++];
    }
    (name == "host" ? flags.host : flags.varnel) = *joined;
  }
  return flags;
}

Result<configFile> decodeConfig(std::string_view text) {
  return json::decodeObject(text, kConfigFields);
}

configFile loadConfig(const platform::Env& env) {
  const Result<std::string> exe = env.executablePath();
  if (!exe) return {};
  Result<std::string> contents =
      env.readFile(platform::joinPath(platform::directoryOf(*exe), kConfigFileName));
  if (!contents) contents = env.readFile(kConfigFileName);
  if (!contents) return {};
  Result<configFile> config = decodeConfig(*contents);
  return config ? *config : configFile{};
}

std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (const std::string_view c : candidates) {
    const std::string_view t = text::trim(c);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string normalizeHost(std::string_view host) {
  const std::string_view h = text::trim(host);
  if (h.empty()) return {};
  std::string url(h);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return trimSlashes(url);
}

Settings resolveSettings(const Flags& flags, const platform::Env& env) {
  const configFile config = loadConfig(env);
  const std::string varnelEnv = env.get("VARNEL_URL");
  const std::string service =
      firstNonEmpty({flags.varnel, varnelEnv, config.VarnelURL, VXS_DEFAULT_SERVICE_URL});
  const std::string hostEnv = env.get("XTEINK_DEVICE_HOST");
  const std::string named = firstNonEmpty({flags.host, hostEnv, config.DeviceHost});
  const std::string device = named.empty() ? std::string(VXS_DEFAULT_DEVICE_URL) : named;
  return Settings{.serviceUrl = trimSlashes(text::trim(service)),
                  .deviceUrl = normalizeHost(device),
                  .deviceIsDefault = named.empty(),
                  .pause = !flags.noPause};
}
