#include "pretty.hpp"

#include <gtest/gtest.h>

namespace tellwyn::tools {
namespace {

TEST(HumanJSON, ShowsEscapedTextAsText) {
  struct Case {
    std::string name, raw, want;
  };
  const Case cases[] = {
      {"layout", R"({"a":[1,{}],"b":{}})", "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {}\n}"},
      {"html-safe escapes", R"({"t":"\u003cb\u003e \u0026 \u003C"})", "{\n  \"t\": \"<b> & <\"\n}"},
      {"non-ASCII and a surrogate pair", R"(["caf\u00e9 \u2014 \ud83d\ude00"])",
       "[\n  \"café — 😀\"\n]"},
      {"solidus", R"(["a\/b"])", "[\n  \"a/b\"\n]"},
      {"kept escapes", R"(["\n\t\"\\ \u0000 \u001f \u007f \u0085 \u2028 \u2029"])",
       "[\n  \"\\n\\t\\\"\\\\ \\u0000 \\u001f \\u007f \\u0085 \\u2028 \\u2029\"\n]"},
      {"escaped quote and backslash by \\u", R"(["\u0022\u005c"])", "[\n  \"\\u0022\\u005c\"\n]"},
      {"lone surrogates stay", R"(["\ud83d x \ude00"])", "[\n  \"\\ud83d x \\ude00\"\n]"},
      {"an escaped backslash before u is not an escape", R"(["\\u003c"])", "[\n  \"\\\\u003c\"\n]"},
      {"keys too", R"({"\u003ckey\u003e":1})", "{\n  \"<key>\": 1\n}"},
      {"scalar", "\"\\u0026\"", "\"&\""},
      {"invalid JSON comes back unchanged", "{nope", "{nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HumanJSON(c.raw), c.want);
  }
}

}  // namespace
}  // namespace tellwyn::tools
