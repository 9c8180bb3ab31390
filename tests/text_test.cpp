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

TEST(EqualFold, FoldsAsciiCaseKelvinAndLongS) {
  EXPECT_TRUE(text::equalFold("BOOKSPROCESSED", "booksProcessed"));
  EXPECT_TRUE(text::equalFold("\u212a", "k"));               // Kelvin sign
  EXPECT_TRUE(text::equalFold("i\u017fDirectory", "isDirectory"));  // long s
  EXPECT_FALSE(text::equalFold("name ", "name"));
  EXPECT_FALSE(text::equalFold("nam", "name"));
  EXPECT_FALSE(text::equalFold("n\xc3\xa1me", "name"));
  EXPECT_FALSE(text::equalFold("", "a"));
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
