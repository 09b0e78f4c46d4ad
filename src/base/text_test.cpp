/*
 * Pins down the byte-level behaviour of the text helpers, mostly with tables whose rows pair an
 * input with the exact result. Many rows sit just beside a rule's edge: a code point that is
 * almost white space, a sequence one byte short, a character next to the letters. Inputs are
 * written as hex escapes so that the bytes under test do not depend on the encoding of the source.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tellwyn::base {
namespace {

// Every malformed row expects size 1, even when more bytes were looked at, because callers resume
// at the very next byte. The last row has the same rune but size 3, so the size is what tells an
// error from a real U+FFFD.
TEST(DecodeRune, GivesTheCodePointOrOneBadByte) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"ASCII", "a", U'a', 1},
      {"two bytes", "\xc3\xa9", U'\u00e9', 2},
      {"three bytes", "\xe2\x80\xa8", U'\u2028', 3},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001f600', 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
      {"overlong", "\xc0\x80", kBadRune, 1},
      {"overlong three bytes", "\xe0\x80\xaf", kBadRune, 1},
      {"surrogate", "\xed\xa0\x80", kBadRune, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kBadRune, 1},
      {"cut short", "\xe2\x80", kBadRune, 1},
      {"lone continuation byte", "\x80", kBadRune, 1},
      {"encoded U+FFFD is not an error", "\xef\xbf\xbd", kBadRune, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rune, size] = DecodeRune(c.in, 0);
    EXPECT_EQ(rune, c.rune);
    EXPECT_EQ(size, c.size);
  }
}

// Some literals are split in two because a hex escape takes in as many hex digits as follow it:
// "\x8a" directly before an "a" would be read as one longer escape.
TEST(TrimSpace, UnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\n\v\f\r{} \r\n", "{}"},
      {"\xc2\x85\xc2\xa0x\xe3\x80\x80\xe2\x80\xa8", "x"},  // U+0085 U+00A0 .. U+3000 U+2028
      {"\xe2\x80\x8a"
       "a b"
       "\xe2\x80\x80",
       "a b"},  // U+200A, U+2000
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},                       // U+200B is not white space
      {"\xa0x\xa0", "\xa0x\xa0"},  // a lone byte is not U+00A0
      {"x\xc2", "x\xc2"},
      {"  \n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(GoQuote, EscapesLikePercentQ) {
  EXPECT_EQ(GoQuote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(GoQuote("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  // The lone 0xff is escaped, while the valid pair c3 a9 after it is copied unchanged.
  EXPECT_EQ(GoQuote("\xff\xc3\xa9"), "\"\\xff\xc3\xa9\"");
}

TEST(TextTest, AppendHex) {
  struct Case {
    unsigned char c;
    std::string lower, upper;
  };
  const Case cases[] = {
      {0x00, "00", "00"}, {0x0a, "0a", "0A"}, {0x7f, "7f", "7F"},
      {0xab, "ab", "AB"}, {0xf0, "f0", "F0"}, {0xff, "ff", "FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower);
    // Starting from "x" rather than an empty string shows that earlier text survives the call.
    std::string lower = "x", upper = "x";
    AppendHex(lower, c.c, kLowerHex);
    AppendHex(upper, c.c, kUpperHex);
    EXPECT_EQ(lower, "x" + c.lower) << "appends, keeping what was there";
    EXPECT_EQ(upper, "x" + c.upper);
  }
}

TEST(TextTest, TrimJSONSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" {\"a\": 1}\n", "{\"a\": 1}"},
      {"\"  inner  \"", "\"  inner  \""},
      // Only JSON's four white-space bytes: vertical tab, form feed and NBSP are content.
      {"\v1\f", "\v1\f"},
      {"\xc2\xa0"
       "1",
       "\xc2\xa0"
       "1"},
      {"\r\n null \t", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimJSONSpace(c.in), c.want);
  }
}

// The count over all 256 byte values and the four named bytes prove the set together: four are
// accepted, and these are the four.
TEST(TextTest, IsJSONSpaceIsExactlyFourBytes) {
  int spaces = 0;
  for (int b = 0; b < 256; ++b) spaces += IsJSONSpace(static_cast<unsigned char>(b)) ? 1 : 0;
  EXPECT_EQ(spaces, 4);
  for (unsigned char c : {' ', '\t', '\n', '\r'}) EXPECT_TRUE(IsJSONSpace(c)) << int(c);
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  // Bytes of UTF-8 sequences and Latin-1 capitals stay as they are, whatever the locale says.
  EXPECT_EQ(AsciiLower("Content-Type: X-Ab"), "content-type: x-ab");
  // The characters @ [ ` { are the direct neighbours of A-Z and a-z, so a range that is off by one
  // would change one of them.
  EXPECT_EQ(AsciiLower("\xc3\x84\xc4@[`{"), "\xc3\x84\xc4@[`{");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The pairs c4/e4 and @/` differ only in bit 0x20, just as A and a do, so folding by that bit
  // without a letter check would wrongly match them.
  for (const Case& c :
       {Case{"Location", "location", true}, Case{"HOST", "host", true}, Case{"", "", true},
        Case{"host", "hosts", false}, Case{"\xc4", "\xe4", false}, Case{"@", "`", false}}) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace tellwyn::base
