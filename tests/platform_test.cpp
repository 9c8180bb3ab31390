// The parts of the system layer that are plain text work on any system: the
// folder of a Windows path, and where console text written in pieces is cut.
#include "platform.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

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
    EXPECT_EQ(platform::windowsDirectoryOf(path), want) << path;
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
    EXPECT_EQ(platform::utf16PieceLength(std::u16string_view(c.text), c.limit), c.want)
        << testing::PrintToString(c.text) << " / " << c.limit;
  }
}

}  // namespace
