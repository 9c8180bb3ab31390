// The three escaped forms of text: URL query components, JSON strings and
// quoted text in messages.
#include "escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Query, KeepsUnreservedBytesAndEscapesTheRest) {
  EXPECT_EQ(escape::query("/.crosspoint"), "%2F.crosspoint");
  EXPECT_EQ(escape::query("/.crosspoint/epub_a b/progress.bin"),
            "%2F.crosspoint%2Fepub_a+b%2Fprogress.bin");
  EXPECT_EQ(escape::query("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(escape::query("AZaz09-_.~+&=%"), "AZaz09-_.~%2B%26%3D%25");
}

TEST(AppendJson, WritesOneFixedForm) {
  struct Case {
    std::string text;
    std::string want;  // between the quotes
  };
  const Case cases[] = {
      {"a&b", R"(a\u0026b)"},
      {"<i>", R"(\u003ci\u003e)"},
      {"say \"hi\" \\ ok", R"(say \"hi\" \\ ok)"},
      {"l\nc\rt\t", R"(l\nc\rt\t)"},
      {std::string("\x00\x01\x08\x0b\x0c\x1b\x1f", 7), R"(\u0000\u0001\u0008\u000b\u000c\u001b\u001f)"},
      {"\x7f ~/", "\x7f ~/"},                               // DEL and the rest of ASCII as they are
      {"\u2028|\u2029", R"(\u2028|\u2029)"},
      {"\u2027\u202a", "\u2027\u202a"},                     // their neighbours stay
      {"Über 한국어 🙂 \u00a0", "Über 한국어 🙂 \u00a0"},  // non-ASCII as itself
      {"a\xff" "b", R"(a\ufffdb)"},                        // a stray byte
      {"\xc3", R"(\ufffd)"},                               // a cut-off sequence
      {"\xe2\x82(", R"(\ufffd\ufffd()"},                   // each byte of a broken sequence
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                     // an overlong form
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},           // a surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"}, // beyond U+10FFFF
      {"\xe2\x82\xac\xe2", "\xe2\x82\xac" R"(\ufffd)"},    // valid, then cut off
  };
  for (const Case& c : cases) {
    std::string out = "x";
    escape::appendJson(out, c.text);
    EXPECT_EQ(out, "x\"" + c.want + "\"") << c.want;
  }
}

TEST(Quoted, EscapesWhatCannotBePrinted) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\v\a\b\f", R"("\n\t\r\v\a\b\f")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\xff\xc3 \xed\xa0\x80", R"("\xff\xc3 \xed\xa0\x80")"},
      {"\u00a0\u0085\u00ad\u2028\u3000\ufeff", R"("\u00a0\u0085\u00ad\u2028\u3000\ufeff")"},
      {"\u061c\u180e\u200b\U000E0001\U00040000\U00100000",
       R"("\u061c\u180e\u200b\U000e0001\U00040000\U00100000")"},
      // Printable characters stay as they are, whatever the script.
      {"\u00e9\u2026\ub3d9 \U0001F600'", "\"\u00e9\u2026\ub3d9 \U0001F600'\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape::quoted(c.text), c.want) << c.want;
}

}  // namespace
