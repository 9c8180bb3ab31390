// The flag parser against a plain reading of the command-line rules. The
// input, split at NUL bytes, is the argument list, program name first.
// Either the parse succeeds with the flags the rules give, or the process is
// to end: code 0 with exactly the usage listing, or code 2 with one complaint
// line and then the usage listing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "settings.hpp"
#include "utf8_reference.hpp"

namespace {

// The usage listing, written out as the user sees it.
std::string usageOf(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -host string\n"
         "    \tX4 File Transfer base URL\n"
         "  -no-pause\n"
         "    \tDo not wait for Enter before exit\n"
         "  -varnel string\n"
         "    \tVarnel base URL (https://\xE2\x80\xA6)\n";
}

struct Expected {
  std::optional<Flags> flags;  // set when the parse succeeds
  int code = 0;
  std::string line;                      // the complaint, unless for a bad boolean
  std::optional<std::string> badBoolean;  // the value a bad boolean complaint quotes
};

Expected expectedOutcome(const std::vector<std::string>& args) {
  Flags flags;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-' || arg == "-" || arg == "--") break;
    const std::string body = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (body[0] == '-' || body[0] == '=') return {{}, 2, "bad flag syntax: " + arg, {}};
    std::string name = body;
    std::optional<std::string> joined;
    if (const std::size_t eq = body.find('=', 1); eq != std::string::npos) {
      name = body.substr(0, eq);
      joined = body.substr(eq + 1);
    }
    if (name == "no-pause") {
      if (!joined) {
        flags.noPause = true;
      } else if (*joined == "1" || *joined == "t" || *joined == "T" || *joined == "TRUE" ||
                 *joined == "true" || *joined == "True") {
        flags.noPause = true;
      } else if (*joined == "0" || *joined == "f" || *joined == "F" || *joined == "FALSE" ||
                 *joined == "false" || *joined == "False") {
        flags.noPause = false;
      } else {
        return {{}, 2, {}, *joined};
      }
    } else if (name == "host" || name == "varnel") {
      if (!joined) {
        if (i + 1 == args.size()) return {{}, 2, "flag needs an argument: -" + name, {}};
        joined = args[++i];
      }
      (name == "host" ? flags.host : flags.varnel) = *joined;
    } else if (name == "h" || name == "help") {
      return {{}, 0, {}, {}};
    } else {
      return {{}, 2, "flag provided but not defined: -" + name, {}};
    }
  }
  return {flags, 0, {}, {}};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Undoes the quoting of a complaint's value: the text between the quotes,
// with \" \\ \a \b \f \n \r \t \v \xNN \uNNNN \UNNNNNNNN. Nothing when the
// quoted text holds a raw control character, a raw quote, a raw byte outside
// well-formed UTF-8 or a bad escape.
std::optional<std::string> unquote(std::string_view q) {
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto b = static_cast<unsigned char>(q[i]);
    if (b < 0x20 || b == 0x7F || b == '"') return std::nullopt;
    if (b >= 0x80) {
      const std::size_t n = reference::wellFormedLength(q.substr(i));
      if (n == 0) return std::nullopt;
      out += q.substr(i, n);
      i += n - 1;
      continue;
    }
    if (b != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i];
    const std::string_view simple = "\"\\abfnrtv";
    const std::string_view meant = "\"\\\a\b\f\n\r\t\v";
    if (const std::size_t k = simple.find(e); k != std::string_view::npos) {
      out += meant[k];
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || q.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t d = 0; d < digits; ++d) {
      const int h = hexValue(q[i + 1 + d]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  const auto got = parseFlags(args);
  const Expected want = expectedOutcome(args);
  if (want.flags) {
    fuzz::require(got.has_value(), "rejected a command line the rules accept");
    fuzz::require(got->host == want.flags->host, "host differs");
    fuzz::require(got->varnel == want.flags->varnel, "varnel differs");
    fuzz::require(got->noPause == want.flags->noPause, "no-pause differs");
    return 0;
  }
  fuzz::require(!got.has_value(), "accepted a command line the rules reject");
  const CommandLineExit& exit = got.error();
  fuzz::require(exit.code == want.code, "wrong exit code");
  const std::string listing = usageOf(args[0]);
  fuzz::require(exit.message.ends_with(listing), "message does not end with the usage listing");
  if (want.code == 0) {
    fuzz::require(exit.message == listing, "help writes more than the usage listing");
    return 0;
  }
  const std::string_view complaint =
      std::string_view(exit.message).substr(0, exit.message.size() - listing.size());
  fuzz::require(complaint.ends_with('\n'), "complaint is not a line of its own");
  const std::string_view line = complaint.substr(0, complaint.size() - 1);
  if (!want.badBoolean) {
    fuzz::require(line == want.line, "wrong complaint");
    return 0;
  }
  const std::string_view head = "invalid boolean value \"";
  const std::string_view tail = "\" for -no-pause: parse error";
  fuzz::require(line.starts_with(head) && line.ends_with(tail) &&
                    line.size() >= head.size() + tail.size(),
                "wrong bad-boolean complaint");
  const std::optional<std::string> value =
      unquote(line.substr(head.size(), line.size() - head.size() - tail.size()));
  fuzz::require(value.has_value(), "bad-boolean value not properly quoted");
  fuzz::require(*value == *want.badBoolean, "bad-boolean value does not read back");
  return 0;
}
