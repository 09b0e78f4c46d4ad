// Checks the byte-level passes against an independent strict parser (RapidJSON) on a generated
// corpus: the validity verdict must agree, and for valid documents the compacted and indented
// forms, the member spans and the element spans must all parse to the same value as the input.
//
// RapidJSON differs from the rules here in a few known corners, and only those are set aside:
// - it rejects \u escapes that are not a well-formed surrogate pair (here they decode to U+FFFD);
// - it rejects numbers too large for a double (here any number that fits the grammar is valid);
// - it treats a NUL byte as the end of input, so documents holding one are left out.
// It also encodes a lone low surrogate escape as raw bytes; see normalized().
// Invalid UTF-8 inside strings is accepted by both (RapidJSON does not check encoding by default).
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "testing/status_matchers.hpp"

using ::tellwyn::testing::IsOk;

namespace tellwyn::json {
namespace {

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

  // Mutate applies a few random byte edits drawn from an alphabet of grammar-relevant bytes.
  std::string Mutate(std::string doc) {
    static const std::string kAlphabet =
        "{}[]:,\"\\/ \t\n\r0123456789-+.eEtrufalsnbx<>&u\x01\x1f\x7f\x80\xe2\xff'";
    int edits = 1 + pick(3);
    for (int k = 0; k < edits; ++k) {
      size_t pos = doc.empty() ? 0 : size_t(pick(int(doc.size()) + 1));
      char c = kAlphabet[size_t(pick(int(kAlphabet.size())))];
      switch (pick(4)) {
        case 0:
          doc.insert(doc.begin() + long(pos), c);
          break;
        case 1:
          if (pos < doc.size()) doc.erase(pos, 1);
          break;
        case 2:
          if (pos < doc.size()) doc[pos] = c;
          break;
        default:
          doc.resize(pos);  // truncation
          break;
      }
    }
    return doc;
  }

 private:
  int pick(int n) { return int(rng_() % unsigned(n)); }

  void space(std::string& out) {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    while (pick(4) == 0) out += kSpace[pick(4)];
  }

  void value(std::string& out, int depth) {
    int kind = depth > 4 ? pick(4) : pick(6);
    switch (kind) {
      case 0:
        out += pick(3) == 0 ? "null" : pick(2) ? "true" : "false";
        break;
      case 1:
        number(out);
        break;
      case 2:
      case 3:
        string(out);
        break;
      case 4: {
        out += '[';
        int n = pick(4);
        space(out);
        for (int k = 0; k < n; ++k) {
          if (k) {
            out += ',';
            space(out);
          }
          value(out, depth + 1);
          space(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        int n = pick(4);
        space(out);
        for (int k = 0; k < n; ++k) {
          if (k) {
            out += ',';
            space(out);
          }
          string(out);
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out += '}';
        break;
      }
    }
  }

  void digits(std::string& out, int min) {
    int n = min + pick(4);
    for (int k = 0; k < n; ++k) out += char('0' + pick(10));
  }

  void number(std::string& out) {
    if (pick(3) == 0) out += '-';
    if (pick(3) == 0) {
      out += '0';
    } else {
      out += char('1' + pick(9));
      digits(out, 0);
    }
    if (pick(3) == 0) {
      out += '.';
      digits(out, 1);
    }
    if (pick(4) == 0) {
      out += "eE"[pick(2)];
      if (pick(2)) out += "+-"[pick(2)];
      out += char('0' + pick(10));  // one digit keeps the value inside double range
    }
  }

  void string(std::string& out) {
    static const std::vector<std::string> kPieces = {"a",
                                                     "Z",
                                                     " ",
                                                     "<",
                                                     ">",
                                                     "&",
                                                     "\\\"",
                                                     "\\\\",
                                                     "\\/",
                                                     "\\b",
                                                     "\\f",
                                                     "\\n",
                                                     "\\r",
                                                     "\\t",
                                                     "\\u0041",
                                                     "\\u00e9",
                                                     "\\u2028",
                                                     "\\ud83d\\ude00",
                                                     "\xc3\xa9",
                                                     "\xe2\x82\xac",
                                                     "\xe2\x80\xa8",
                                                     "\xe2\x80\xa9",
                                                     "\xf0\x9f\x98\x80",
                                                     "\xff",
                                                     "\xe2\x80",
                                                     "\x7f",
                                                     "'",
                                                     ":",
                                                     ",",
                                                     "{",
                                                     "]"};
    out += '"';
    int n = pick(6);
    for (int k = 0; k < n; ++k) out += kPieces[size_t(pick(int(kPieces.size())))];
    out += '"';
  }

  std::mt19937 rng_;
};

// oracle parses text strictly; nullopt marks the corners where it may not judge.
struct Verdict {
  bool judged = false;
  bool valid = false;
  std::string why;
};

Verdict oracleParse(const std::string& text, rapidjson::Document& doc) {
  Verdict v;
  if (text.find('\0') != std::string::npos) return v;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    auto code = doc.GetParseError();
    if (code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
        code == rapidjson::kParseErrorNumberTooBig) {
      return v;
    }
    v.why = rapidjson::GetParseError_En(code);
  }
  v.judged = true;
  v.valid = !doc.HasParseError();
  return v;
}

// deepEqual compares in document order, because RapidJSON's own equality looks members up by
// name and so mismatches objects with duplicate names.
bool deepEqual(const rapidjson::Value& a, const rapidjson::Value& b) {
  if (a.GetType() != b.GetType()) return false;
  if (a.IsObject()) {
    if (a.MemberCount() != b.MemberCount()) return false;
    for (auto i = a.MemberBegin(), j = b.MemberBegin(); i != a.MemberEnd(); ++i, ++j) {
      if (i->name != j->name || !deepEqual(i->value, j->value)) return false;
    }
    return true;
  }
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return false;
    for (rapidjson::SizeType k = 0; k < a.Size(); ++k) {
      if (!deepEqual(a[k], b[k])) return false;
    }
    return true;
  }
  return a == b;
}

bool sameValue(const rapidjson::Value& want, std::string_view text) {
  rapidjson::Document got;
  got.Parse(text.data(), text.size());
  return !got.HasParseError() && deepEqual(got, want);
}

// normalized turns RapidJSON's decoded text into what decoding gives here: RapidJSON writes a lone
// low surrogate escape as its 3-byte encoding (which we decode as one U+FFFD; the corpus holds no
// raw bytes 0xED, so such a sequence can only come from an escape), and keeps invalid UTF-8 that we
// replace by U+FFFD byte by byte.
std::string normalized(std::string_view s) {
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\xed' && i + 2 < s.size() && (s[i + 1] & 0xE0) == 0xA0) {
      t += "\xef\xbf\xbd";
      i += 2;
    } else {
      t += s[i];
    }
  }
  return *Unquote(Quote(t));
}

void checkValid(const std::string& text, const rapidjson::Document& want) {
  auto compact = Compact(text);
  ASSERT_THAT(compact, IsOk());
  EXPECT_TRUE(sameValue(want, *compact)) << *compact;
  EXPECT_EQ(compact->find_first_of("<>&"), std::string::npos);
  // Compacting is idempotent: the output holds no white space outside strings.
  EXPECT_EQ(*Compact(*compact), *compact);

  std::string indented;
  ASSERT_TRUE(AppendIndent(indented, text));
  EXPECT_TRUE(sameValue(want, indented)) << indented;
  EXPECT_EQ(*Compact(indented), *compact);

  if (want.IsObject()) {
    auto members = Members(text);
    ASSERT_THAT(members, IsOk());
    ASSERT_EQ(members->size(), want.MemberCount());
    size_t k = 0;
    for (auto it = want.MemberBegin(); it != want.MemberEnd(); ++it, ++k) {
      const auto& m = (*members)[k];
      EXPECT_EQ(m.name,
                normalized(std::string_view(it->name.GetString(), it->name.GetStringLength())));
      EXPECT_TRUE(sameValue(it->value, m.value)) << m.value;
      // A span holds no surrounding white space.
      ASSERT_FALSE(m.value.empty());
      EXPECT_NE(m.value.front(), ' ');
      EXPECT_NE(m.value.back(), ' ');
    }
  } else if (want.IsArray()) {
    auto elems = Elements(text);
    ASSERT_THAT(elems, IsOk());
    ASSERT_EQ(elems->size(), want.Size());
    for (rapidjson::SizeType k = 0; k < want.Size(); ++k) {
      EXPECT_TRUE(sameValue(want[k], (*elems)[k])) << (*elems)[k];
    }
  } else if (want.IsString()) {
    auto s = Unquote(*compact);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(*s, normalized(std::string_view(want.GetString(), want.GetStringLength())));
    auto t = DecodeText(*compact, "T.f");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, *s);
  }
}

TEST(Oracle, GeneratedCorpus) {
  Generator gen(20240607);
  int judged = 0, valid = 0, invalid = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = gen.Document();
    if (round % 2 == 1) text = gen.Mutate(std::move(text));
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ": " << ::testing::PrintToString(text));
    rapidjson::Document want;
    Verdict v = oracleParse(text, want);
    if (!v.judged) continue;
    ++judged;
    auto st = Validate(text);
    ASSERT_EQ(st.has_value(), v.valid)
        << (st ? std::string("accepted") : st.error().text) << " / oracle: " << v.why;
    if (v.valid) {
      ++valid;
      checkValid(text, want);
    } else {
      ++invalid;
      // A rejected document leaves the output untouched.
      std::string out = "x";
      EXPECT_FALSE(AppendCompact(out, text));
      EXPECT_EQ(out, "x");
    }
  }
  // The corpus must exercise both sides, or the comparison proves nothing.
  EXPECT_GT(valid, 1000);
  EXPECT_GT(invalid, 500);
  EXPECT_GT(judged, 3000);
}

TEST(Oracle, AcceptsWhatGoAcceptsInStrings) {
  // Both accept invalid UTF-8 inside strings and any well-formed pair of surrogate escapes.
  for (std::string text :
       {"\"\xff\"", "\"\xc0\x80\"", "\"\\ud83d\\ude00\"", "[\"\xed\xa0\x80\"]"}) {
    SCOPED_TRACE(text);
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    EXPECT_FALSE(d.HasParseError());
    EXPECT_TRUE(Valid(text));
  }
}

}  // namespace
}  // namespace tellwyn::json
