/*
 * Pins down how two functions prepare text for a person to read: HumanJSON lays JSON out with
 * two-space indents and turns many escapes into the characters they stand for, while TerminalText
 * spells control characters out as visible escapes. Each test walks a table of named inputs and
 * compares the whole result.
 */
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

TEST(TerminalText, ControlsAreShownNotObeyed) {
  struct Case {
    std::string name, text, want;
  };
  // The C1 input is split after \x9b because a hex escape takes in every hex digit that follows,
  // so the 3 and 1 of 31m would join it.
  const Case cases[] = {
      {"plain text and UTF-8 stay", "backend: 404 caf\xc3\xa9 \xe2\x80\x94 ok",
       "backend: 404 caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"a title sequence", "x \x1b]0;owned\x07 y", "x \\x1b]0;owned\\x07 y"},
      {"a colour and a cursor move", "\x1b[31mred\x1b[2J", "\\x1b[31mred\\x1b[2J"},
      {"a carriage return cannot overwrite; line feeds and tabs stay", "a\nb\r\tc", "a\nb\\x0d\tc"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 controls, 8-bit CSI among them",
       "a\xc2\x9b"
       "31m \xc2\x85",
       "a\\u009b31m \\u0085"},
      {"the first character after C1 stays", "\xc2\xa0\xc2\x9f", "\xc2\xa0\\u009f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalText(c.text), c.want);
  }
}

}  // namespace
}  // namespace tellwyn::tools
