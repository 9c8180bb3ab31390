#include "settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "pieces.hpp"
#include "test_support.hpp"

namespace {

namespace ts = testing_support;

// ---------------------------------------------------------------- flags

const std::string kProgram = "./varnel-xteink-sync";

std::expected<Flags, CommandLineExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  return parseFlags(args);
}

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}

TEST(Usage, ListsTheFlagsByteForByte) {
  EXPECT_EQ(usage("C:\\x\\varnel-xteink-sync.exe"),
            "Usage of C:\\x\\varnel-xteink-sync.exe:\n"
            "  -host string\n"
            "    \tX4 File Transfer base URL\n"
            "  -no-pause\n"
            "    \tDo not wait for Enter before exit\n"
            "  -varnel string\n"
            "    \tVarnel base URL (https://\u2026)\n");
}

TEST(Flags, SyntaxRules) {
  struct Case {
    std::vector<std::string> args;
    std::string host, varnel;
    bool noPause;
  };
  const Case cases[] = {
      {{}, "", "", false},
      {{"-host", "a"}, "a", "", false},
      {{"--host", "a", "--varnel", "v"}, "a", "v", false},
      {{"--host=a=b", "-varnel=v"}, "a=b", "v", false},
      {{"--host=", "--varnel="}, "", "", false},
      // A text flag takes the next argument whatever it holds.
      {{"--host", "-x"}, "-x", "", false},
      {{"--host", "--", "--varnel", "--no-pause"}, "--", "--no-pause", false},
      {{"--host", ""}, "", "", false},
      // The last occurrence wins.
      {{"--host", "a", "-host=b"}, "b", "", false},
      {{"--no-pause", "--no-pause=false"}, "", "", false},
      // no-pause never takes the next argument: "false" ends the flags.
      {{"--no-pause", "false", "--host", "a"}, "", "", true},
      // The first non-flag, a lone "-", an empty argument or "--" end the
      // flags; nothing after them is looked at, not even a mistake.
      {{"--host", "a", "x", "--host", "b", "-bogus"}, "a", "", false},
      {{"x", "--host", "a"}, "", "", false},
      {{"-", "--host", "a"}, "", "", false},
      {{"", "--host", "a"}, "", "", false},
      {{"--varnel", "v", "--", "--host", "a", "---"}, "", "v", false},
      {{"--", "-h"}, "", "", false},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.args);
    ASSERT_TRUE(got) << show(c.args) << "\n" << got.error().message;
    EXPECT_EQ(got->host, c.host) << show(c.args);
    EXPECT_EQ(got->varnel, c.varnel) << show(c.args);
    EXPECT_EQ(got->noPause, c.noPause) << show(c.args);
  }
}

TEST(Flags, NoPauseTakesOnlyTheListedBooleanForms) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    const auto got = parse({"-no-pause=0", std::string("--no-pause=") + v});
    ASSERT_TRUE(got) << v;
    EXPECT_TRUE(got->noPause) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    const auto got = parse({"-no-pause", std::string("-no-pause=") + v});
    ASSERT_TRUE(got) << v;
    EXPECT_FALSE(got->noPause) << v;
  }
  for (const char* v : {"", "yes", "tRUE", "2", " true", "true "}) {
    EXPECT_FALSE(parse({std::string("-no-pause=") + v})) << v;
  }
}

TEST(Flags, MistakesWriteOneLineAndTheUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"---host"}, "bad flag syntax: ---host"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-Host"}, "flag provided but not defined: -Host"},
      {{"--Host=x"}, "flag provided but not defined: -Host"},
      {{"--H"}, "flag provided but not defined: -H"},
      {{"--nopause"}, "flag provided but not defined: -nopause"},
      {{"--host", "a", "-x", "-h"}, "flag provided but not defined: -x"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"--host", "a", "--varnel"}, "flag needs an argument: -varnel"},
      {{"--no-pause=maybe"}, R"(invalid boolean value "maybe" for -no-pause: parse error)"},
      {{"--no-pause="}, R"(invalid boolean value "" for -no-pause: parse error)"},
      // The value is quoted as messages quote text (the rules have their own
      // tests).
      {{"-no-pause=a\"b\n\xff"}, R"(invalid boolean value "a\"b\n\xff" for -no-pause: parse error)"},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.args);
    ASSERT_FALSE(got) << show(c.args);
    EXPECT_EQ(got.error().code, 2) << show(c.args);
    EXPECT_EQ(got.error().message, c.line + "\n" + usage(kProgram)) << show(c.args);
  }
}

TEST(Flags, HelpWritesOnlyTheUsageAndExitsZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=x"}, {"--h="}, {"--host", "a", "-h", "-x"},
  };
  for (const auto& args : cases) {
    const auto got = parse(args);
    ASSERT_FALSE(got) << show(args);
    EXPECT_EQ(got.error().code, 0) << show(args);
    EXPECT_EQ(got.error().message, usage(kProgram)) << show(args);
  }
}

// The real program: waits (with its standard input left open) until it has
// exited by itself, so a pause would show up as a hang.
ts::ChildResult runWithStdinOpen(const std::vector<std::string>& args) {
  ts::ChildOptions options;
  options.args = args;
  ts::Child child(options);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (child.running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(child.running()) << show(args) << ": still waiting";
  return child.finish();
}

TEST(Flags, ProgramEndsAtOnceOnHelpOrAMistake) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;  // before the usage listing
  };
  // Each names a device, as every run of the program outside a private
  // network namespace must, although none gets as far as the device.
  const Case cases[] = {
      {{"--host", "127.0.0.1:9", "-h"}, 0, ""},
      {{"--host", "127.0.0.1:9", "--varnel", "https://example.test", "--host"}, 2,
       "flag needs an argument: -host\n"},
      {{"--host", "127.0.0.1:9", "--no-pause=\xff"}, 2,
       "invalid boolean value \"\\xff\" for -no-pause: parse error\n"},
  };
  // The listing names the program as invoked; only its flag entries are
  // compared when a wrapper runs the program.
  const std::string entries = usage("").substr(std::string("Usage of :\n").size());
  const bool wrapped = std::getenv("VXS_TEST_WRAPPER") != nullptr;
  for (const Case& c : cases) {
    // A Windows command line is Unicode text: a stray byte cannot reach the
    // program through it.
    if (wrapped && c.args.back().find('\xff') != std::string::npos) continue;
    const ts::ChildResult r = runWithStdinOpen(c.args);
    EXPECT_EQ(r.exitCode, c.code) << show(c.args);
    EXPECT_EQ(r.out, "") << show(c.args);
    ASSERT_TRUE(r.err.starts_with(c.line + "Usage of ")) << show(c.args) << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with(":\n" + entries)) << show(c.args) << "\n" << r.err;
    if (std::getenv("VXS_TEST_WRAPPER") == nullptr) {
      EXPECT_EQ(r.err, c.line + usage(ts::programPath())) << show(c.args);
    }
  }
}

// ---------------------------------------------------------- config file

// What the config file's decoder makes of `text`, the same however the text
// is cut (or the test fails): both fields, or "error: " and the error.
std::string configHoweverCut(std::string_view text) {
  return ts::outcomeHoweverCut(
      text, [] { return json::ObjectReader(kConfigFields); },
      [](json::ObjectReader<configFile, kConfigFields.size()>& reader) {
        const Result<configFile> got = reader.finish();
        return got ? got->VarnelURL + " | " + got->DeviceHost : "error: " + got.error().text;
      });
}

// The config file's two fields and its shape; the decoding rules it shares
// with every JSON input are tested with the decoder.
TEST(Config, Decoding) {
  struct Case {
    std::string json;
    bool ok;
    std::string varnel, host;
  };
  const Case cases[] = {
      {R"({"varnelUrl":"https://v","deviceHost":"h"})", true, "https://v", "h"},
      {"{\"varnelUrl\":\"v\"}\r\n", true, "v", ""},
      {"null", true, "", ""},
      {R"({"VARNELURL":"v","DeviceHOST":"h"})", true, "v", "h"},
      // The long s folds to s; the dotless i and I with a dot above fold to
      // no ASCII letter.
      {"{\"deviceHo\u017ft\":\"h\"}", true, "", "h"},
      {R"({"deviceHost":"h","dev\u0131ceHost":"x","dev\u0130ceHost":"y"})", true, "", "h"},
      {R"({"deviceHost":"h1","deviceHost":"h2"})", true, "", "h2"},
      {R"({"deviceHost":"h1","deviceHost":null})", true, "", "h1"},
      {R"({"deviceHost":"h","deviceHost)" + std::string(40, 'x') + R"(":"long"})", true, "", "h"},
      // Malformed: no value, a byte-order mark, anything after the value.
      {"", false, "", ""},
      {"\xef\xbb\xbf{\"varnelUrl\":\"v\"}", false, "", ""},
      {"{\"varnelUrl\":\"v\"} x", false, "", ""},
      {R"({"varnelUrl":"v"])", false, "", ""},
      // A wrong type for either field drops both.
      {R"({"deviceHost":"h","varnelUrl":5})", false, "", ""},
      {R"({"varnelUrl":"v","deviceHost":true})", false, "", ""},
      // The top-level value must be an object or null.
      {R"([{"varnelUrl":"v"}])", false, "", ""},
      {R"("https://v")", false, "", ""},
  };
  for (const Case& c : cases) {
    // Cut anywhere, the text gives the same fields or the same error.
    const std::string cutAnywhere = configHoweverCut(c.json);
    EXPECT_EQ(cutAnywhere.starts_with("error: ") ? "fails" : cutAnywhere,
              c.ok ? c.varnel + " | " + c.host : "fails")
        << c.json;
    const Result<configFile> got = decodeConfig(c.json);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->VarnelURL, c.varnel) << c.json;
    EXPECT_EQ(got->DeviceHost, c.host) << c.json;
  }
}

using testing_support::FakeEnv;

// Where the config file is looked for: beside the executable, then in the
// working directory.
std::string besidePath(const FakeEnv& env) {
  return platform::joinPath(platform::directoryOf(*env.exe), kConfigFileName);
}
const std::string kWorkingPath = kConfigFileName;

TEST(Config, LoadLooksBesideTheExecutableThenInTheWorkingDirectory) {
  const std::string beside = R"({"varnelUrl":"beside","deviceHost":"h-beside"})";
  const std::string here = R"({"varnelUrl":"here","deviceHost":"h-here"})";
  struct Case {
    const char* name;
    bool exeKnown;
    std::optional<std::string> besideFile, hereFile;
    std::string varnel, host;
    int reads;  // 1: only beside the executable; 2: both
  };
  const Case cases[] = {
      {"beside wins", true, beside, here, "beside", "h-beside", 1},
      {"working directory when none beside", true, std::nullopt, here, "here", "h-here", 2},
      {"neither", true, std::nullopt, std::nullopt, "", "", 2},
      {"malformed beside ends the search", true, beside + "x", here, "", "", 1},
      {"empty file beside ends the search", true, "", here, "", "", 1},
      {"wrong type beside drops both", true, R"({"deviceHost":"h","varnelUrl":1})", here, "",
       "", 1},
      {"null beside", true, "null", here, "", "", 1},
      {"no executable path", false, beside, here, "", "", 0},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    if (c.besideFile) env.files[besidePath(env)] = *c.besideFile;
    if (c.hereFile) env.files[kWorkingPath] = *c.hereFile;
    if (!c.exeKnown) env.exe.reset();
    const LoadedConfig got = loadConfig(env);
    EXPECT_EQ(got.fields.VarnelURL, c.varnel) << c.name;
    EXPECT_EQ(got.fields.DeviceHost, c.host) << c.name;
    std::vector<std::string> wantReads;
    if (c.reads >= 1) wantReads.push_back(besidePath(env));
    if (c.reads >= 2) wantReads.push_back(kWorkingPath);
    EXPECT_EQ(env.reads, wantReads) << c.name;
    // The path of the file read, whether or not it could be decoded.
    std::string wantPath;
    if (c.reads == 1) wantPath = besidePath(env);
    if (c.reads == 2 && c.hereFile) wantPath = "/home/reader/" + kWorkingPath;
    EXPECT_EQ(got.path, wantPath) << c.name;
  }
}

// The file in the working directory is named by the directory's full path;
// by its name alone when the directory cannot be had.
TEST(Config, TheFileInTheWorkingDirectoryIsNamedByItsFullPath) {
  struct Case {
    std::optional<std::string> cwd;
    std::string want;
  };
  const Case cases[] = {
      {"/home/r\u00e9ader", platform::joinPath("/home/r\u00e9ader", kConfigFileName)},
      {"/", platform::joinPath("/", kConfigFileName)},
      {std::nullopt, kConfigFileName},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    env.cwd = c.cwd;
    env.files[kWorkingPath] = R"({"deviceHost":"h"})";
    const LoadedConfig got = loadConfig(env);
    EXPECT_EQ(got.path, c.want) << c.cwd.value_or("(none)");
    EXPECT_EQ(got.fields.DeviceHost, "h");
  }
}

// ------------------------------------------------------------ resolution

TEST(Resolve, NormalizeHost) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"192.168.1.7", "http://192.168.1.7"},
      // A port is no scheme: only "://" says that one is given.
      {"192.168.1.7:80", "http://192.168.1.7:80"},
      {"crosspoint.local:8080/", "http://crosspoint.local:8080"},
      {"  http://192.168.1.7///  ", "http://192.168.1.7"},
      {"https://192.168.1.7:81/", "https://192.168.1.7:81"},
      {"\u00a0192.168.1.7\u00a0", "http://192.168.1.7"},
      {"\ufeff", "http://\ufeff"},
      {"-x", "http://-x"},
      {"x/y/", "http://x/y"},
      {"ftp://x", "ftp://x"},
      {"", ""},
      {" \u3000\t", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeHost(c.in), c.want) << c.in;
}

TEST(Resolve, FirstNonEmptyTrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({"", " \t", "\u2028\u00a0", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", "\ufeff", "c"}), "\ufeff");
  EXPECT_EQ(firstNonEmpty({" ", "\u3000"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST(Resolve, FlagThenEnvironmentThenConfigThenDefault) {
  const std::string config =
      R"({"varnelUrl":"https://config.test/","deviceHost":"config.local"})";
  struct Case {
    const char* name;
    Flags flags;
    std::map<std::string, std::string> vars;
    std::optional<std::string> configFile;
    std::string service, device;
  };
  const std::map<std::string, std::string> env = {{"VARNEL_URL", "https://env.test"},
                                                  {"XTEINK_DEVICE_HOST", "env.local"}};
  const Case cases[] = {
      {"flags", {"https://flag.test", "10.0.0.1", false}, env, config, "https://flag.test",
       "http://10.0.0.1"},
      {"environment", {}, env, config, "https://env.test", "http://env.local"},
      {"config", {}, {}, config, "https://config.test", "http://config.local"},
      {"defaults", {}, {}, std::nullopt, VXS_DEFAULT_SERVICE_URL,
       std::string(VXS_DEFAULT_DEVICE_URL)},
      {"blank flags fall through", {" \u00a0", "\t", false}, env, config, "https://env.test",
       "http://env.local"},
      {"blank environment falls through",
       {},
       {{"VARNEL_URL", "\u3000"}, {"XTEINK_DEVICE_HOST", " "}},
       config,
       "https://config.test",
       "http://config.local"},
      {"blank config falls through", {}, {}, R"({"varnelUrl":" ","deviceHost":""})",
       VXS_DEFAULT_SERVICE_URL, std::string(VXS_DEFAULT_DEVICE_URL)},
      // Trailing slashes go only after the choice: a slash is not blank.
      {"slash flag", {"/", "", false}, env, config, "", "http://env.local"},
      {"slashes in the environment", {}, {{"VARNEL_URL", " /// "}}, config, "",
       "http://config.local"},
      {"every trailing slash", {" https://flag.test/a/// ", "", false}, {}, std::nullopt,
       "https://flag.test/a", std::string(VXS_DEFAULT_DEVICE_URL)},
      {"no scheme is added to the service", {"flag.test", "", false}, {}, std::nullopt,
       "flag.test", std::string(VXS_DEFAULT_DEVICE_URL)},
      {"byte-order mark is not blank", {"", "\ufeff", false}, env, config, "https://env.test",
       "http://\ufeff"},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    fake.vars = c.vars;
    if (c.configFile) fake.files[besidePath(fake)] = *c.configFile;
    const Settings got = resolveSettings(c.flags, fake);
    EXPECT_EQ(got.serviceUrl, c.service) << c.name;
    EXPECT_EQ(got.deviceUrl, c.device) << c.name;
    EXPECT_TRUE(got.pause) << c.name;
  }
}

// Which source named the device URL, in the order they are tried, and the
// config file's path: only the built-in URL may be replaced by one found on
// the network, and for any other the run tells where to change it. A source
// that names the built-in URL still names it.
TEST(Resolve, TheDeviceUrlsSourceAndTheConfigFilesPath) {
  struct Case {
    const char* name;
    std::string flag;
    std::map<std::string, std::string> vars;
    std::optional<std::string> beside, here;  // config files
    DeviceSource source;
    std::string device;
    std::string configPath;  // "beside", "here" or ""
  };
  const std::string builtIn = VXS_DEFAULT_DEVICE_URL;
  const std::map<std::string, std::string> hostEnv = {{"XTEINK_DEVICE_HOST", "env.local"}};
  const std::string config = R"({"deviceHost":"config.local"})";
  const Case cases[] = {
      {"nothing named", "", {}, std::nullopt, std::nullopt, DeviceSource::BuiltIn, builtIn, ""},
      {"blanks everywhere", " \u00a0", {{"XTEINK_DEVICE_HOST", "\t"}}, R"({"deviceHost":" "})",
       std::nullopt, DeviceSource::BuiltIn, builtIn, "beside"},
      {"malformed config", "", {}, R"({"deviceHost":"config.local"} x)", std::nullopt,
       DeviceSource::BuiltIn, builtIn, "beside"},
      {"only the service named", "", {{"VARNEL_URL", "https://env.test"}}, std::nullopt,
       R"({"varnelUrl":"https://config.test"})", DeviceSource::BuiltIn, builtIn, "here"},
      {"flag over everything", " 192.168.1.7 ", hostEnv, config, std::nullopt, DeviceSource::Flag,
       "http://192.168.1.7", "beside"},
      {"flag naming the built-in URL", builtIn, {}, std::nullopt, std::nullopt,
       DeviceSource::Flag, builtIn, ""},
      {"environment over the config file", "\t", hostEnv, config, std::nullopt,
       DeviceSource::Environment, "http://env.local", "beside"},
      {"config file beside the program", "", {{"XTEINK_DEVICE_HOST", " "}}, config, config,
       DeviceSource::ConfigFile, "http://config.local", "beside"},
      {"config file in the working directory", "", {}, std::nullopt, config,
       DeviceSource::ConfigFile, "http://config.local", "here"},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    fake.vars = c.vars;
    if (c.beside) fake.files[besidePath(fake)] = *c.beside;
    if (c.here) fake.files[kWorkingPath] = *c.here;
    Flags flags;
    flags.host = c.flag;
    const Settings got = resolveSettings(flags, fake);
    EXPECT_EQ(got.deviceSource, c.source) << c.name;
    EXPECT_EQ(got.deviceUrl, c.device) << c.name;
    const std::string path = c.configPath == "beside" ? besidePath(fake)
                             : c.configPath == "here" ? "/home/reader/" + kWorkingPath
                                                      : "";
    EXPECT_EQ(got.configPath, path) << c.name;
  }
}

TEST(Resolve, NoPauseSwitchesThePauseOff) {
  FakeEnv fake;
  Flags flags;
  flags.noPause = true;
  EXPECT_FALSE(resolveSettings(flags, fake).pause);
}

// ----------------------------------------------- config file, for real

// A copy of the program in a folder of its own, so that what lies beside it
// is up to the test. The folder's name holds non-ASCII letters, as a user's
// folder may.
TEST(Config, ProgramReadsTheFileBesideItselfOrInTheWorkingDirectory) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::optional<std::string> beside, working;
    std::string varnelLine;
  };
  const Case cases[] = {
      {"beside", R"({"varnelUrl":"https://beside.test/"})",
       R"({"varnelUrl":"https://working.test"})", "Varnel:  https://beside.test\n"},
      {"working directory", std::nullopt, R"({"varnelUrl":"https://working.test"})",
       "Varnel:  https://working.test\n"},
      {"malformed beside", "{\"varnelUrl\":\"https://beside.test\"} x",
       R"({"varnelUrl":"https://working.test"})",
       std::string("Varnel:  ") + VXS_DEFAULT_SERVICE_URL + "\n"},
  };
  for (const Case& c : cases) {
    const std::string exeDir = ts::makeTempDir() + "/\uc0ac\uc6a9\uc790 \u00e9";  // "사용자 é"
    fs::create_directory(exeDir);
    const std::string workDir = ts::makeTempDir();
    const std::string exe = exeDir + "/" + fs::path(ts::programPath()).filename().string();
    fs::copy_file(ts::programPath(), exe);
    if (c.beside) ts::writeFile(exeDir + "/" + kConfigFileName, *c.beside);
    if (c.working) ts::writeFile(workDir + "/" + kConfigFileName, *c.working);

    // A device that answers with a status: the run fails without looking
    // for one on the network.
    ts::RawServer device(ts::respondWith(ts::httpResponse(503, "busy", "text/plain")));
    ts::ChildOptions options;
    options.args = {"--no-pause", "--host", device.url()};
    options.cwd = workDir;
    options.program = exe;
    options.wrap = true;
    const ts::ChildResult r = ts::runProgram(options);
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("--------------\n" + c.varnelLine + "Device:  " + device.url() + "\n"),
              std::string::npos)
        << c.name << "\n" << r.out;
    fs::remove_all(fs::path(exeDir).parent_path());
    fs::remove_all(workDir);
  }
}

}  // namespace
