/*
 * Pins the JSON functions to exact bytes and exact error texts, using hand-written inputs with
 * literal expected results. Most tests walk a table, and the scoped trace names the input of the
 * row that failed. Where a result's value is read next, an ASSERT usually comes first: it ends the
 * test there, while an EXPECT lets the remaining rows run. The later tests combine functions, such
 * as Quote with Unquote or Members with Elements, and move special bytes through long strings.
 * Tests share row types but no data, so they can run in any order.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/status_matchers.hpp"

using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;

namespace tellwyn::json {
namespace {

using namespace std::string_literals;

// The input is a std::string, not a C string, so that rows written with the s suffix can hold a
// NUL byte and still keep their full length.
struct ValidCase {
  std::string in;
  std::string err;  // empty: valid
};

// Input that stops early is reported in two ways. Inside a number, a literal or an escape the
// error names a blank, as for "1." or "tru"; between tokens or inside plain string text it is
// "unexpected end of JSON input", as for "[1". A leading 0 is a complete number, so in "01" the 1
// is reported as following the value, and in "[01]" as following an array element. Offending bytes
// are shown one at a time: a byte order mark is reported by its first byte, 0xEF, printed as ï.
TEST(Validate, Grammar) {
  const std::vector<ValidCase> cases = {
      {"0", ""},
      {"-0", ""},
      {"-0.0e-0", ""},
      {"1.5E+10", ""},
      {"123", ""},
      {" \t\r\n1 \t\r\n", ""},
      {"true", ""},
      {"false", ""},
      {"null", ""},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t\u00aF")", ""},
      {R"({"a":[1,{"b":null}],"c":{}})", ""},
      {"[ ]", ""},
      {"{ }", ""},
      {"[1 , 2 ]", ""},
      {"\"\xff\xfe\"", ""},  // invalid UTF-8 inside a string is accepted
      {"\"\x7f\"", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"-01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nan", "invalid character 'a' in literal null (expecting 'u')"},
      {R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
      {R"("\u12)", "invalid character ' ' in \\u hexadecimal character escape"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\f1", "invalid character '\\f' looking for beginning of value"},
      {"1\v", "invalid character '\\v' after top-level value"},
      {"\x00"s, "invalid character '\\x00' looking for beginning of value"},
      {"[1]\x00"s, "invalid character '\\x00' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto st = Validate(c.in);
    // An empty err selects the success check, so a row that should fail must spell out its full
    // message; leaving it blank would turn it into a row that expects valid input.
    if (c.err.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasErrorText(c.err));
    }
  }
}

// Fixes the depth limit from both sides: 10000 open arrays pass and 10001 fail, with the error
// naming the bracket that went too deep. A change of the limit has to change both counts here.
TEST(Validate, Nesting) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Valid(ok));
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto st = Validate(deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "invalid character '[' exceeded max depth");
  // Alternates objects and arrays, two levels per round, so 500 rounds open 1000 levels. That is
  // well under the limit; the point is that each closer must be matched against the right kind of
  // opener all the way back out.
  std::string mixed;
  for (int i = 0; i < 500; ++i) mixed += "{\"k\":[";
  mixed += "1";
  for (int i = 0; i < 500; ++i) mixed += "]}";
  EXPECT_TRUE(Valid(mixed));
  // The closing brackets must match what was opened.
  EXPECT_EQ(Validate("[{]}").error().text,
            "invalid character ']' looking for beginning of object key string");
  // The first closing brace ends the inner object, which leaves the array open. The second one
  // then arrives where only a comma or a closing bracket may stand, hence the array wording of the
  // error.
  EXPECT_EQ(Validate("[{}}").error().text, "invalid character '}' after array element");
  EXPECT_FALSE(Valid("{\"a\":[1}]"));
}

// KindOf sees a value's kind from its first byte after white space; KindName is the word decode
// errors use for it.
TEST(KindOf, NamesTheKindOfAValidValue) {
  // Numbers and booleans get two rows each because their kind can be told from more than one first
  // byte: a minus sign or a digit, and t or f.
  struct Case {
    std::string in;
    Kind kind;
    std::string_view name;
  } cases[] = {
      {" \t\r\n{}", Kind::kObject, "object"}, {"[]", Kind::kArray, "array"},
      {"\"x\"", Kind::kString, "string"},     {"-1", Kind::kNumber, "number"},
      {"7", Kind::kNumber, "number"},         {"true", Kind::kBool, "bool"},
      {"false", Kind::kBool, "bool"},         {"null", Kind::kNull, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(KindOf(c.in), c.kind);
    EXPECT_EQ(KindName(c.kind), c.name);
  }
}

// Row type shared by the Compact, Indent, Quote and Unquote tables. These rows only describe
// successful calls; failing input is checked outside the tables.
struct CompactCase {
  std::string in;
  std::string want;
};

// Several rows are near misses for the separator escaping. U+2027 shares its first two bytes with
// U+2028, the euro sign shares only the first, and the cut-off pair E2 80 is followed by the
// closing quote; all three must come through unchanged. In the row with a doubled backslash, the
// text u003c after it is plain characters, not an escape, and stays as it is.
TEST(Compact, KeepsBytesAndEscapes) {
  const std::vector<CompactCase> cases = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } } ", R"({"a":[1,2],"b":{}})"},
      {R"("\u0041")", R"("\u0041")"},
      {"1.50", "1.50"},
      {" 1e3 ", "1e3"},
      {R"("a b  c")", R"("a b  c")"},
      {R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
      {"\"\xe2\x80\xa7\xe2\x82\xac\"", "\"\xe2\x80\xa7\xe2\x82\xac\""},
      {"\"\xff\xe2\x80\"", "\"\xff\xe2\x80\""},
      {R"("\\u003c \" \/")", R"("\\u003c \" \/")"},
      {"\"h\xc3\xa9llo \xf0\x9f\x98\x80\"", "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},
      {"null", "null"},
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Compact(c.in);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

// One buffer goes through three calls, so each check also depends on the calls before it having
// left the buffer right.
TEST(Compact, InvalidAppendsNothing) {
  std::string out = "prefix";
  // The error comes only after an opening brace, a key and a colon have been accepted, so a
  // version that wrote output while still scanning would leave part of it behind the prefix.
  auto st = AppendCompact(out, "{\"a\": <b>, ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "invalid character '<' looking for beginning of value");
  EXPECT_EQ(out, "prefix");
  // Here the string is complete and contains characters that compacting rewrites, and the fault is
  // the missing bracket after it. Rewritten text must not reach the buffer either.
  st = AppendCompact(out, "[\"<>\" ");
  ASSERT_FALSE(st);
  EXPECT_EQ(out, "prefix");
  ASSERT_TRUE(AppendCompact(out, " [ 1 ] "));
  EXPECT_EQ(out, "prefix[1]");
}

// The long row puts a comma, a colon and a brace inside a string, where they must not cause line
// breaks or a change of level. The last row shows that indenting applies the same escaping of < as
// compacting.
TEST(Indent, Layout) {
  const std::vector<CompactCase> cases = {
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {"1", "1"},
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"( {"a" : [1, 2, {}, []], "b":{"c":"x,y:{"}} )",
       "{\n  \"a\": [\n    1,\n    2,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": \"x,y:{\"\n  "
       "}\n}"},
      {R"(["<"])", "[\n  \"\\u003c\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    auto st = AppendIndent(out, c.in);
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // With a tab per level, the 1 sits at level two and gets two tabs, the inner closing bracket
  // gets one and the outer one none.
  ASSERT_TRUE(AppendIndent(out, "[[1]]", "\t"));
  EXPECT_EQ(out, "[\n\t[\n\t\t1\n\t]\n]");
  out = "x";
  EXPECT_FALSE(AppendIndent(out, "[1,"));
  EXPECT_EQ(out, "x");
}

TEST(Quote, Escapes) {
  const std::vector<CompactCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f"s, R"("\u0008\u000c\u0001\u001f")"},
      {"\x00"s, R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80/", R"("\ufffd/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
    // Starting from a non-empty buffer shows that AppendString adds to the end and keeps what was
    // there, and that it yields the same text as Quote.
    std::string out = "=";
    AppendString(out, c.in);
    EXPECT_EQ(out, "=" + c.want);
  }
}

TEST(Unquote, Decodes) {
  const std::vector<CompactCase> cases = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\x00"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"a\xff\xfe\"", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"h\xc3\xa9\"", "h\xc3\xa9"},
      {R"("\u003c")", "<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Unquote(c.in);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
  // The token must be exactly one quoted string: a missing closing quote, another kind of value, a
  // leading blank and empty input are all refused.
  EXPECT_FALSE(Unquote("\"abc"));
  EXPECT_FALSE(Unquote("12"));
  EXPECT_FALSE(Unquote(" \"a\""));
  EXPECT_FALSE(Unquote(""));
}

// Quoting may change how a character is written but not what it decodes to. The html and separator
// rows matter most here, since their characters are escaped without JSON requiring it. This holds
// for valid UTF-8 only; broken bytes are checked separately after the loop.
TEST(Unquote, RoundTripsQuote) {
  const std::vector<std::string> texts = {
      "",
      "simple",
      "quote \" backslash \\ slash /",
      "controls \x01\x02\b\f\n\r\t\x1f end",
      "html <script>alert('x')&</script>",
      "separators \xe2\x80\xa8 and \xe2\x80\xa9",
      "unicode h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
      "nul \x00 inside"s,
      "del \x7f",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto q = Quote(t);
    EXPECT_TRUE(Valid(q));
    auto back = Unquote(q);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, t);
  }
  // Invalid UTF-8 comes back as U+FFFD, one per byte.
  EXPECT_EQ(*Unquote(Quote("a\xff\xe2\x82z")), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
}

TEST(Members, Spans) {
  std::string raw =
      " {\"a\" : 1.50 , \"b\":\"x\\\"}\" ,\"c\": { \"d\" : [ 1 ] } , \"e\":null,"
      "\"a\":[ ],\"\\u0041\\n\":true} ";
  auto got = Members(raw);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 6u);
  EXPECT_EQ((*got)[0].name, "a");
  EXPECT_EQ((*got)[0].value, "1.50");
  EXPECT_EQ((*got)[1].name, "b");
  EXPECT_EQ((*got)[1].value, "\"x\\\"}\"");
  EXPECT_EQ((*got)[2].name, "c");
  EXPECT_EQ((*got)[2].value, "{ \"d\" : [ 1 ] }");
  EXPECT_EQ((*got)[3].value, "null");
  EXPECT_EQ((*got)[4].name, "a");
  EXPECT_EQ((*got)[4].value, "[ ]");
  EXPECT_EQ((*got)[5].name, "A\n");
  EXPECT_EQ((*got)[5].value, "true");
  // Spans point into the input.
  EXPECT_GE((*got)[0].value.data(), raw.data());
  EXPECT_LT((*got)[0].value.data(), raw.data() + raw.size());

  // The six members include "a" twice, so the map has five keys, and "a" holds the later value,
  // the empty array, instead of 1.50.
  auto m = ObjectMap(raw);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 5u);
  EXPECT_EQ(m->at("a"), "[ ]");
}

// The last two rows show that broken JSON gives the syntax error even when it begins like an
// object, so no partial member list is returned. The count is compared only in rows without an
// error text.
TEST(Members, KindsAndErrors) {
  struct Case {
    std::string in;
    size_t count;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"null", 0, ""},
      {" null ", 0, ""},
      {"{}", 0, ""},
      {"{ }", 0, ""},
      {"{\"k\":-1}", 1, ""},
      {"[]", 0, "json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"\"s\"", 0,
       "json: cannot unmarshal string into Go value of type map[string]json.RawMessage"},
      {"1", 0, "json: cannot unmarshal number into Go value of type map[string]json.RawMessage"},
      {"true", 0, "json: cannot unmarshal bool into Go value of type map[string]json.RawMessage"},
      {"{", 0, "unexpected end of JSON input"},
      {"{\"a\":1}x", 0, "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Members(c.in);
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->size(), c.count);
    } else {
      EXPECT_THAT(got, HasErrorText(c.err));
    }
  }
}

TEST(Elements, Spans) {
  // Passing a literal is fine although the results are views, because a string literal lives as
  // long as the program. A temporary std::string here would leave them dangling.
  auto got = Elements(" [ 1 , \"a,]\" ,{\"x\":[2]}, [ ],null,-0.5e3 ] ");
  ASSERT_THAT(got, IsOk());
  std::vector<std::string_view> want = {"1", "\"a,]\"", "{\"x\":[2]}", "[ ]", "null", "-0.5e3"};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(Elements("null")->empty());
  EXPECT_TRUE(Elements("[]")->empty());
  EXPECT_EQ(Elements("{}").error().text,
            "json: cannot unmarshal object into Go value of type []json.RawMessage");
  EXPECT_EQ(Elements("[1,").error().text, "unexpected end of JSON input");
}

// The field list holds both "Method" and "method" on purpose. The key "method" must give 3 even
// though index 2 already matches when case is ignored, so a search may not stop at the first
// folded match. The long s takes two bytes where s takes one, so names of different byte length
// can still match.
TEST(FieldIndex, Matching) {
  const std::vector<std::string_view> fields = {"type", "req_id", "Method", "method", "skip"};
  struct Case {
    std::string key;
    int want;
  };
  const std::vector<Case> cases = {
      {"type", 0},        {"TYPE", 0},    {"Type", 0},
      {"req_id", 1},      {"REQ_ID", 1},  {"method", 3},  // exact beats folded
      {"Method", 2},      {"METHOD", 2},                  // first folded match wins
      {"\xc5\xbfkip", 4},                                 // long s folds to s
      {"SKIP", 4},        {"req-id", -1}, {"reqid", -1},
      {"", -1},           {"types", -1},  {"typ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FieldIndex(c.key, fields), c.want);
  }
  const std::vector<std::string_view> kfields = {"key"};
  // The Kelvin sign is three bytes long and folds to k. The literal is split after it because the
  // e that follows would otherwise be read as part of the hex escape.
  EXPECT_EQ(FieldIndex("\xe2\x84\xaa"
                       "ey",
                       kfields),
            0);  // Kelvin sign
  EXPECT_EQ(FieldIndex("\xe2\x84\xaa"
                       "EY",
                       kfields),
            0);
  EXPECT_EQ(FieldIndex("a", std::span<const std::string_view>{}), -1);
}

// The field name given by the caller appears unchanged in the error. Null is not an error but
// gives empty text, so a caller cannot tell it from an empty string by the result.
TEST(DecodeText, Kinds) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"("abc")", "abc", ""},
      {R"("\u00e9\n")", "\xc3\xa9\n", ""},
      {"null", "", ""},
      {"1", "",
       "json: cannot unmarshal number into Go struct field Envelope.req_id of type string"},
      {"true", "",
       "json: cannot unmarshal bool into Go struct field Envelope.req_id of type string"},
      {"[]", "",
       "json: cannot unmarshal array into Go struct field Envelope.req_id of type string"},
      {"{}", "",
       "json: cannot unmarshal object into Go struct field Envelope.req_id of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeText(c.in, "Envelope.req_id");
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got, HasErrorText(c.err));
    }
  }
}

// Both ends of the 64-bit range are accepted and the next number beyond each is refused. Spelling
// counts, not just value: 1.0 and 1e3 are refused although they are whole numbers. Errors about a
// number quote it as written, while errors about other kinds give only the kind.
TEST(DecodeInt64, Kinds) {
  const std::string f = "Envelope.manifest_version";
  struct Case {
    std::string in;
    std::int64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"42", 42, ""},
      {"-17", -17, ""},
      {"null", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0,
       "json: cannot unmarshal number 9223372036854775808 into Go struct field " + f +
           " of type int64"},
      {"-9223372036854775809", 0,
       "json: cannot unmarshal number -9223372036854775809 into Go struct field " + f +
           " of type int64"},
      {"1.5", 0, "json: cannot unmarshal number 1.5 into Go struct field " + f + " of type int64"},
      {"1.0", 0, "json: cannot unmarshal number 1.0 into Go struct field " + f + " of type int64"},
      {"1e3", 0, "json: cannot unmarshal number 1e3 into Go struct field " + f + " of type int64"},
      {"\"1\"", 0, "json: cannot unmarshal string into Go struct field " + f + " of type int64"},
      {"false", 0, "json: cannot unmarshal bool into Go struct field " + f + " of type int64"},
      {"[1]", 0, "json: cannot unmarshal array into Go struct field " + f + " of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeInt64(c.in, f);
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got, HasErrorText(c.err));
    }
  }
}

// The scanners skip ordinary bytes in blocks; a special byte must be found at every offset inside
// and across block boundaries, in strings long and short.
TEST(LongRuns, SpecialAtEveryOffset) {
  for (size_t k = 0; k < 70; ++k) {
    SCOPED_TRACE(k);
    const std::string a(k, 'a');
    // The filler adds up to 70 bytes in each round, so only the position of the special byte
    // changes, not the amount of text around it. Since k stops at 69, at least one ordinary byte
    // follows.
    const std::string b(70 - k, 'b');

    auto st = Validate("\"" + a + "\x01" + b + "\"");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "invalid character '\\x01' in string literal");
    // 0xFF and 0x7F are the opposite case: they look unusual but are allowed in a string, so a
    // block scan must not stop on them with an error.
    EXPECT_TRUE(Valid("\"" + a + "\xff\x7f" + b + "\""));
    EXPECT_EQ(Validate("\"" + a + b).error().text, "unexpected end of JSON input");

    EXPECT_EQ(*Compact("[\"" + a + "<" + b + "\"]"), "[\"" + a + "\\u003c" + b + "\"]");
    // A separator is three bytes long, so moving it one byte per round also places it across a
    // block boundary, where a check limited to one block would miss it. The euro sign below starts
    // with the same byte and must pass unchanged.
    EXPECT_EQ(*Compact("\"" + a + "\xe2\x80\xa9" + b + "\""), "\"" + a + "\\u2029" + b + "\"");
    EXPECT_EQ(*Compact("\"" + a + "\\\"" + b + "\""), "\"" + a + "\\\"" + b + "\"");
    EXPECT_EQ(*Compact("\"" + a + "\xe2\x82\xac" + b + "\""), "\"" + a + "\xe2\x82\xac" + b + "\"");

    EXPECT_EQ(Quote(a + "\"" + b), "\"" + a + "\\\"" + b + "\"");
    EXPECT_EQ(Quote(a + "\n" + b), "\"" + a + "\\n" + b + "\"");
    EXPECT_EQ(Quote(a + "&" + b), "\"" + a + "\\u0026" + b + "\"");
    EXPECT_EQ(Quote(a + "\x80" + b), "\"" + a + "\\ufffd" + b + "\"");
    EXPECT_EQ(Quote(a + "\xe2\x80\xa8" + b), "\"" + a + "\\u2028" + b + "\"");
    EXPECT_EQ(Quote(a + "\xc3\xa9" + b), "\"" + a + "\xc3\xa9" + b + "\"");

    // Decoding shrinks the escape to one byte and grows the bad byte to three, so the text copied
    // after it must continue from the right place in both input and output.
    EXPECT_EQ(*Unquote("\"" + a + "\\t" + b + "\""), a + "\t" + b);
    EXPECT_EQ(*Unquote("\"" + a + "\xff" + b + "\""), a + "\xef\xbf\xbd" + b);
    EXPECT_EQ(*Unquote("\"" + a + "\xc3\xa9" + b + "\""), a + "\xc3\xa9" + b);
  }
}

// The second value has a closing bracket and a closing brace inside strings, which must not end
// the array early.
TEST(Members, LongAndNestedValues) {
  std::string text(100, 'x');
  std::string raw =
      "{\"" + text + "\":{\"a\":{\"b\":[1,{\"c\":\"" + text + "\"}]}},\"k\":[\"]\",\"}\",{}]}";
  auto got = Members(raw);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, text);
  EXPECT_EQ((*got)[0].value, "{\"a\":{\"b\":[1,{\"c\":\"" + text + "\"}]}}");
  EXPECT_EQ((*got)[1].value, "[\"]\",\"}\",{}]");
  // A span returned by Members is itself a complete JSON value, so it can be passed straight to
  // Elements. The resulting views still point into raw, not into the member list.
  auto elems = Elements((*got)[1].value);
  ASSERT_TRUE(elems.has_value());
  EXPECT_EQ(*elems, (std::vector<std::string_view>{"\"]\"", "\"}\"", "{}"}));
}

}  // namespace
}  // namespace tellwyn::json
