/*
 * Checks the decoder against a table of accepted and rejected texts, the encoder against fixed
 * outputs, and then both against each other over a range of lengths. The table and the fixed
 * outputs pin the format itself, which a round trip alone could not: an encoder and decoder with
 * the same mistake would still agree.
 */
#include "backend/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tellwyn::backend {
namespace {

constexpr auto kWith = Base64Fill::kWith;
constexpr auto kWithout = Base64Fill::kWithout;

struct DecodeCase {
  const char* name;
  std::string text;
  Base64Fill fill;
  std::optional<std::string> want;  // nullopt: must be rejected
};

TEST(Base64Decode, Table) {
  using namespace std::string_literals;
  // In "TR==" the R is 17 where the canonical Q is 16; the two differ only in the four bits that
  // one output byte leaves over, so both give "M". Rows with a zero byte use the s suffix, since a
  // plain literal would end at the first NUL.
  const DecodeCase cases[] = {
      {"empty with fill", "", kWith, ""},
      {"empty without fill", "", kWithout, ""},
      {"only line breaks", "\r\n\n", kWith, ""},
      {"full group", "TWFu", kWith, "Man"},
      {"full group without fill", "TWFu", kWithout, "Man"},
      {"one fill", "TWE=", kWith, "Ma"},
      {"two fills", "TQ==", kWith, "M"},
      {"short group needs fill", "TWE", kWith, std::nullopt},
      {"short group without fill", "TWE", kWithout, "Ma"},
      {"two-char group without fill", "TQ", kWithout, "M"},
      {"fill refused without fill", "TWE=", kWithout, std::nullopt},
      {"single char group", "TWFuT", kWithout, std::nullopt},
      {"single char then fill", "TWFuT===", kWith, std::nullopt},
      {"fill at group start", "TWFu====", kWith, std::nullopt},
      {"one fill where two needed", "TQ=", kWith, std::nullopt},
      {"three fills", "TQ===", kWith, std::nullopt},
      {"data after fill", "TQ==TWFu", kWith, std::nullopt},
      {"fill in the middle", "TWE=TWFu", kWith, std::nullopt},
      {"line breaks inside", "TW\r\nFu\nTQ\n=\r\n=\n", kWith, "ManM"},
      {"line breaks without fill", "T\nW\rE", kWithout, "Ma"},
      {"all byte values of the alphabet", "+/+/", kWith, "\xfb\xff\xbf"},
      {"spare bits set, two chars", "TR==", kWith, "M"},
      {"spare bits set, three chars", "TWF=", kWith, "Ma"},
      {"spare bits set without fill", "TWF", kWithout, "Ma"},
      {"blank inside", "TW Fu", kWith, std::nullopt},
      {"tab inside", "TW\tFu", kWithout, std::nullopt},
      {"url alphabet", "-_-_", kWithout, std::nullopt},
      {"NUL byte", "TW\0u"s, kWith, std::nullopt},
      {"high byte", "TW\xc3u", kWith, std::nullopt},
      {"zero bytes", "AAAA", kWith, "\0\0\0"s},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals keeps a rejection apart from an empty result: nullopt does not equal "".
    EXPECT_EQ(Base64Decode(c.text, c.fill), c.want);
  }
}

TEST(Base64Encode, WithAndWithoutFill) {
  EXPECT_EQ(Base64Encode("", kWith), "");
  EXPECT_EQ(Base64Encode("M", kWith), "TQ==");
  EXPECT_EQ(Base64Encode("Ma", kWith), "TWE=");
  EXPECT_EQ(Base64Encode("Man", kWith), "TWFu");
  EXPECT_EQ(Base64Encode("M", kWithout), "TQ");
  EXPECT_EQ(Base64Encode("Ma", kWithout), "TWE");
  // These 24 bits split into 62, 63, 62, 63, the two values whose characters differ in the URL
  // alphabet.
  EXPECT_EQ(Base64Encode("\xfb\xff\xbf", kWithout), "+/+/");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // The body sees bytes at length n, from 0 to 69, so each remainder modulo three is met many
  // times, with and without fill.
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes, kWith), kWith), bytes);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes, kWithout), kWithout), bytes);
    // Stepping by an odd number modulo 256 makes the bytes all different (200, 237, 18 and so on),
    // so a swapped or lost byte shows.
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

}  // namespace
}  // namespace tellwyn::backend
