// The program's settings: its command-line flags, the config file, the
// environment, and the two base URLs worked out from them.
#pragma once

#include <array>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json_record.hpp"
#include "platform.hpp"

// The command line's three flags; all optional.
struct Flags {
  std::string varnel;    // -varnel: the service's base URL
  std::string host;      // -host: the device's base URL
  bool noPause = false;  // -no-pause: do not wait for Enter before exit
};

// The command line ends the process before the run: a request for help
// (code 0) or a mistake (code 2). `message` is what goes to standard error:
// the complaint, if any, and the usage listing.
struct CommandLineExit {
  int code;
  std::string message;
};

// Reads the flags from `args` (the program name first, as invoked). Flags are
// "-name", "--name", "-name=value" or "-name value"; "--" or the first
// argument that is not a flag ends them, and the rest is ignored.
std::expected<Flags, CommandLineExit> parseFlags(std::span<const std::string> args);

// The usage listing, with `program` as the program's name.
std::string usage(std::string_view program);

inline constexpr const char* kConfigFileName = "varnel-xteink-sync.json";
// The config file's key and the environment variable that name the device.
inline constexpr const char* kDeviceHostKey = "deviceHost";
inline constexpr const char* kDeviceHostVariable = "XTEINK_DEVICE_HOST";

// The config file's contents: {"varnelUrl": "...", "deviceHost": "..."}.
struct configFile {
  std::string VarnelURL;
  std::string DeviceHost;
};

// The config file's keys and the fields they fill.
inline constexpr std::array<json::Field<configFile>, 2> kConfigFields{{
    {"varnelUrl", &configFile::VarnelURL},
    {kDeviceHostKey, &configFile::DeviceHost},
}};

// Decodes a config file with json::ObjectReader and kConfigFields: exactly
// one JSON object (or null) with only JSON white space around it; keys match
// without regard to letter case, other keys are skipped; both fields must be
// strings or null.
Result<configFile> decodeConfig(std::string_view text);

// A config file as loadConfig found it.
struct LoadedConfig {
  configFile fields;
  // The full path of the file that was read, "" when none was. For the file
  // in the working directory it is that directory's path joined with the
  // file's name (the name alone when the directory cannot be had).
  std::string path;
};

// Reads the config file beside the executable, or, only when that cannot be
// read, the one in the working directory. Any failure gives empty fields:
// a config file is optional and its problems are never reported (a file
// that was read but cannot be decoded still gives its path).
LoadedConfig loadConfig(const platform::Env& env);

// The first candidate that is not blank, with its white space trimmed; "" if
// all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> candidates);

// The device's base URL as requests need it: trimmed, "http://" put in front
// when there is no "://", trailing slashes removed. "" stays "".
std::string normalizeHost(std::string_view host);

// Where the device URL came from.
enum class DeviceSource {
  BuiltIn,      // nothing named one
  Flag,         // -host
  Environment,  // kDeviceHostVariable
  ConfigFile,   // the config file's kDeviceHostKey
};

struct Settings {
  std::string serviceUrl;  // may be empty: the run reports that
  std::string deviceUrl;   // never empty
  DeviceSource deviceSource = DeviceSource::BuiltIn;
  // The full path of the config file that was read (LoadedConfig::path), ""
  // when none was.
  std::string configPath;
  bool pause = true;
};

// Each URL comes from the first non-blank of flag, environment variable
// (VARNEL_URL, kDeviceHostVariable), config file and built-in default.
Settings resolveSettings(const Flags& flags, const platform::Env& env);
