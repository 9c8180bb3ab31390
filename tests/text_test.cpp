#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Trim, RemovesTheWholeWhiteSpaceSetAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\u00a0http://h\u00a0", "http://h"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000", "x y"},
      {"\ufeff", "\ufeff"},            // a byte-order mark is not white space
      {"\u200bx", "\u200bx"},          // nor is a zero-width space
      {"\xa0x\xa0", "\xa0x\xa0"},      // stray bytes are not white space
      {" \xc2", "\xc2"},               // a cut-off sequence stays
      {"", ""},
      {" \u3000 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trim(c.in), c.want) << c.in;
}

// Each character of the key must fold, as Unicode simple case folding does,
// to the letter of the ASCII text: only A-Z, the Kelvin sign (to k) and the
// long s (to s) fold to ASCII. The dotted and the dotless i fold to
// themselves, and what folds to two letters only under full folding (sharp
// s to "ss") matches nothing.
TEST(EqualFold, FoldsAsUnicodeSimpleCaseFolding) {
  struct Case {
    std::string key, ascii;
    bool equal;
  };
  const Case cases[] = {
      {"BOOKSPROCESSED", "booksProcessed", true},
      {"\u212a", "k", true},                   // Kelvin sign
      {"\u212a", "K", true},
      {"boo\u212asProce\u017f\u017fed", "booksProcessed", true},
      {"i\u017fDirectory", "isDirectory", true},  // long s
      {"\u017f", "S", true},
      {"\u212a", "s", false},
      {"\u017f", "k", false},
      {"\u212aame", "name", false},
      {"\u0130", "i", false},  // capital I with dot above: no simple folding
      {"\u0131", "i", false},  // dotless i folds to itself
      {"\u0131", "I", false},
      {"booksProce\u00dfed", "booksProcessed", false},  // full folding only
      {"booksProce\u1e9eed", "booksProcessed", false},
      {"\u212b", "a", false},  // the Angstrom sign folds to a with ring
      {"\u016b", "k", false},  // U+016B, whose low byte is the code of k
      {"\xe2\x84", "k", false},              // the Kelvin sign cut short
      {"\xe2\x84\xaax", "k", false},
      {"\xc1\xab", "k", false},              // overlong forms of k
      {"\xf0\x82\x84\xaa", "k", false},     // and of the Kelvin sign
      {"name ", "name", false},
      {"nam", "name", false},
      {"n\xc3\xa1me", "name", false},
      {"", "a", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::equalFold(c.key, c.ascii), c.equal)
        << testing::PrintToString(c.key) << " / " << c.ascii;
  }
}

TEST(WindowsPaths, TheFolderOfAProgramKeepsARootsSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Programs\Varnel\varnel-xteink-sync.exe)", R"(C:\Programs\Varnel)"},
      {R"(C:\varnel-xteink-sync.exe)", R"(C:\)"},
      {R"(C:/varnel-xteink-sync.exe)", R"(C:/)"},
      {R"(C:varnel-xteink-sync.exe)", R"(C:)"},
      {R"(\\?\C:\varnel-xteink-sync.exe)", R"(\\?\C:\)"},
      {R"(\\?\C:\Tools\varnel-xteink-sync.exe)", R"(\\?\C:\Tools)"},
      {R"(\\server\share\varnel-xteink-sync.exe)", R"(\\server\share)"},
      {R"(\\?\UNC\server\share\varnel-xteink-sync.exe)", R"(\\?\UNC\server\share)"},
      {"varnel-xteink-sync.exe", ""},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(text::windowsDirectoryOf(path), want) << path;
  }
}

TEST(ConsolePieces, APieceNeverEndsInsideASurrogatePair) {
  const std::u16string pair = u"\U0001F4DA";  // two code units
  ASSERT_EQ(pair.size(), 2u);
  struct Case {
    std::u16string text;
    std::size_t limit;
    std::size_t want;
  };
  const Case cases[] = {
      {u"abcd", 8, 4},
      {u"abcd", 4, 4},
      {u"abcd", 3, 3},
      {u"ab" + pair + u"c", 3, 2},  // the pair would be cut after its first half
      {u"ab" + pair + u"c", 4, 4},  // the pair ends the piece
      {u"ab" + pair, 3, 2},
      {pair + pair, 2, 2},
      {pair + pair, 3, 2},
      {u"a\xDC00\xDC00", 2, 2},  // a lone second half: nothing to keep together
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::utf16PieceLength(std::u16string_view(c.text), c.limit), c.want)
        << testing::PrintToString(c.text) << " / " << c.limit;
  }
}

}  // namespace
