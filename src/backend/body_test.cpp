/*
 * Runs awkward byte strings through the piecewise body code and compares the results with one
 * json::AppendString call over the whole text. Tiny piece and step sizes force splits inside
 * characters, where piecewise escaping could go wrong. The wrapping test also compares buffer
 * addresses, to show that a string with enough room is reused.
 */
#include "backend/body.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text.hpp"
#include "json/json.hpp"

namespace tellwyn::backend {
namespace {

// texts that put every kind of byte the escaper treats differently next to a split: multi-byte
// characters (valid, cut short, overlong), U+2028, escaped ASCII, control bytes, stray
// continuation bytes and invalid lead bytes.
std::vector<std::string> texts() {
  std::vector<std::string> out = {
      "",
      "plain",
      "a\xc3\xa9<\xe2\x80\xa8\"\x01\xff\xf0\x9f\x98\x80\\\n",
      "\xf0\x9f\x98\x80\x80\x80\x80\xc3\xc3\xa9\xe2\x80\xe2\x80\xa9\xc0\xaf\xed\xa0\x80",
  };
  // The fixed seed and the plain remainder, with no library distribution, give the same texts on
  // every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Bytes are drawn singly, so lead and continuation bytes mostly land in broken sequences.
  const std::string alphabet = "a<>&\"\\\n\x01\x7f\x80\xbf\xc2\xa0\xc3\xa9\xe2\x80\xa8\xf0\x9f\xff";
  for (int n : {50, 333, 1000}) {
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    out.push_back(s);
  }
  return out;
}

// The reference value: text escaped in one go, with the surrounding quotes cut off.
std::string quotedText(std::string_view text) {
  std::string q;
  json::AppendString(q, text);
  return q.substr(1, q.size() - 2);
}

TEST(Body, PiecesTakeBackTheWholeBody) {
  for (const std::string& text : texts()) {
    // Pieces of 1 to 3 bytes are shorter than a four-byte character, so EscapedSize has to carry
    // one across several pieces.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
      SCOPED_TRACE(std::to_string(piece) + " " + text);
      Body b(piece);
      // Appends of sizes unrelated to the piece size.
      for (std::size_t at = 0, n = 1; at < text.size(); at += n, n = n % 5 + 1) {
        // The sizes cycle through 1, 2, 3, 4, 5; substr shortens the last one at the end of the
        // text.
        b.Append(std::string_view(text).substr(at, n));
      }
      EXPECT_EQ(b.size(), text.size());
      EXPECT_EQ(EscapedSize(b, 4), quotedText(text).size());
      std::string whole = b.Take(text.size() + 10);
      EXPECT_EQ(whole, text);
      EXPECT_GE(whole.capacity(), text.size() + 10);
      EXPECT_EQ(b.size(), 0u);
    }
  }
}

TEST(Body, WrapMatchesTheWriterInPlaceOrNot) {
  for (const std::string& text : texts()) {
    for (std::size_t step : {1u, 2u, 5u, 64u}) {
      for (bool room : {false, true}) {
        SCOPED_TRACE(std::to_string(step) + (room ? " in place " : " ") + text);
        std::string want =
            R"({"content_type":"text/\u003cx\u003e","content":")" + quotedText(text) + "\"}";
        std::string in = text;
        // Exactly the finished size, the least capacity with which WrapText stays in the same
        // buffer.
        if (room) in.reserve(want.size());
        // Taken before the move, which hands over a heap buffer without changing its address; the
        // reserved size is well past any in-object buffer.
        const char* buffer = in.data();
        std::string got = WrapText("text/<x>", std::move(in), std::string::npos, step);
        EXPECT_EQ(got, want);
        if (room) {
          EXPECT_EQ(got.data(), buffer) << "a second buffer was made";
        }
      }
    }
  }
}

TEST(Body, PrefixTrimmedInPlace) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"not found\n", "p: not found"},
      {"", "p: "},
      {" \t\xe2\x80\x83x y\xc2\xa0\r\n", "p: x y"},
      {"\xff ", "p: \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string in = c.text;
    // Room for the three bytes of "p: ", so the prefix fits even when nothing is trimmed.
    in.reserve(in.size() + 3);
    const char* buffer = in.data();
    std::string got = PrefixTrimmed("p: ", std::move(in));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got, "p: " + std::string(base::TrimSpace(c.text)));
    if (c.text.size() + 3 > 15) {  // past the in-object buffer
      EXPECT_EQ(got.data(), buffer);
    }
  }
}

}  // namespace
}  // namespace tellwyn::backend
