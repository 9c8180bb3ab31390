#include "settings.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include "escape.hpp"
#include "text.hpp"

namespace {

// A flag: its name, the field it sets (a text or a boolean flag, by the
// field's type) and what the usage listing says of it.
struct FlagInfo {
  std::string_view name;
  std::variant<std::string Flags::*, bool Flags::*> field;
  std::string_view description;

  bool isBool() const { return std::holds_alternative<bool Flags::*>(field); }
};

// In the order the usage listing shows them.
const std::array<FlagInfo, 3> kFlags{{
    {"host", &Flags::host, "X4 File Transfer base URL"},
    {"no-pause", &Flags::noPause, "Do not wait for Enter before exit"},
    {"varnel", &Flags::varnel, "Varnel base URL (https://…)"},
}};

std::optional<bool> parseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagInfo& f : kFlags) {
    out += "  -" + std::string(f.name) + (f.isBool() ? "" : " string") + "\n    \t" +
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
    if (flag->isBool()) {
      const std::optional<bool> v = joined ? parseBool(*joined) : true;
      if (!v) {
        return mistake("invalid boolean value " + escape::quoted(*joined) + " for -" + name +
                       ": parse error");
      }
      flags.*std::get<bool Flags::*>(flag->field) = *v;
      continue;
    }
    if (!joined) {
      if (i == args.size()) return mistake("flag needs an argument: -" + name);
      joined = args[i++];
    }
    flags.*std::get<std::string Flags::*>(flag->field) = *joined;
  }
  return flags;
}

Result<configFile> decodeConfig(std::string_view text) {
  return json::decodeObject(text, kConfigFields);
}

LoadedConfig loadConfig(const platform::Env& env) {
  const Result<std::string> exe = env.executablePath();
  if (!exe) return {};
  std::string path = platform::joinPath(platform::directoryOf(*exe), kConfigFileName);
  Result<std::string> contents = env.readFile(path);
  if (!contents) {
    contents = env.readFile(kConfigFileName);
    if (!contents) return {};
    const Result<std::string> here = env.workingDirectory();
    path = here ? platform::joinPath(*here, kConfigFileName) : kConfigFileName;
  }
  Result<configFile> config = decodeConfig(*contents);
  return {.fields = config ? *config : configFile{}, .path = std::move(path)};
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
  LoadedConfig config = loadConfig(env);
  const std::string varnelEnv = env.get("VARNEL_URL");
  const std::string service =
      firstNonEmpty({flags.varnel, varnelEnv, config.fields.VarnelURL, VXS_DEFAULT_SERVICE_URL});
  const std::string hostEnv = env.get(kDeviceHostVariable);
  const std::pair<std::string_view, DeviceSource> named[] = {
      {flags.host, DeviceSource::Flag},
      {hostEnv, DeviceSource::Environment},
      {config.fields.DeviceHost, DeviceSource::ConfigFile},
  };
  std::string_view device = VXS_DEFAULT_DEVICE_URL;
  DeviceSource source = DeviceSource::BuiltIn;
  for (const auto& [url, from] : named) {
    if (text::trim(url).empty()) continue;
    device = url;
    source = from;
    break;
  }
  return Settings{.serviceUrl = trimSlashes(text::trim(service)),
                  .deviceUrl = normalizeHost(device),
                  .deviceSource = source,
                  .configPath = std::move(config.path),
                  .pause = !flags.noPause};
}
