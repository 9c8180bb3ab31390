#include "text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
