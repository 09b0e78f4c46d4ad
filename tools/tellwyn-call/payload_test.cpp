/*
 * Runs BuildPayload over tables of accepted and refused arguments and checks the spellings of a
 * method name. Standard input is played by a string stream, and file arguments read temporary
 * files made at the start of the test. Accepted rows compare the payload byte for byte; refused
 * rows compare only the start of the message.
 */
#include "payload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "testing/status_matchers.hpp"

using ::tellwyn::testing::IsOk;

namespace tellwyn::tools {
namespace {

TEST(FullMethodName, AcceptsShortFullAndToolNames) {
  // The three spellings must all end in the same dotted name.
  EXPECT_EQ(FullMethodName("get_agent"), "tellwyn.get_agent");
  EXPECT_EQ(FullMethodName("tellwyn.get_agent"), "tellwyn.get_agent");
  EXPECT_EQ(FullMethodName("tellwyn_get_agent"), "tellwyn.get_agent");
}

TEST(BuildPayload, ArgumentForms) {
  // mkstemp writes the chosen name over the six X characters, so this has to be a writable array,
  // and the path is usable only after the call.
  char path[] = "/tmp/payload_test.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // BuildPayload reads it. The final newline is deliberate: a whole payload keeps it, while a
  // key:=@file member loses it.
  std::ofstream(path) << "{\"from\": \"file\"}\n";
  char textPath[] = "/tmp/payload_text.XXXXXX";
  fd = ::mkstemp(textPath);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Holds angle brackets and a line feed, so the row that embeds it shows that file text is
  // escaped like typed text.
  std::ofstream(textPath) << "Hi <Bob>,\nsee you";

  struct Case {
    std::string name;
    std::vector<std::string> items;
    std::string stdinText;
    std::string want;
  };
  // Whole payloads are expected with their blanks and newlines untouched, while raw members come
  // out compacted: the blank after the comma in tags disappears.
  const std::vector<Case> cases = {
      {"none", {}, "", ""},
      {"one text", {"agent_id=a1"}, "", R"({"agent_id":"a1"})"},
      {"text keeps later = and is escaped",
       {"q=a=b", "t=<\"x\">"},
       "",
       R"({"q":"a=b","t":"\u003c\"x\"\u003e"})"},
      {"empty text", {"body="}, "", R"({"body":""})"},
      {"raw JSON members",
       {"limit:=10", "on:=true", "tags:=[\"a\", 1]", "meta:={\"k\": null}"},
       "",
       R"({"limit":10,"on":true,"tags":["a",1],"meta":{"k":null}})"},
      {"a number typed as text stays text", {"limit=10"}, "", R"({"limit":"10"})"},
      {"repeated key keeps its place and last value",
       {"a=1", "b=2", "a:=3"},
       "",
       R"({"a":3,"b":"2"})"},
      {"whole JSON argument as written", {R"( {"agent_id": "a1"})"}, "", R"( {"agent_id": "a1"})"},
      {"whole array", {"[1,2]"}, "", "[1,2]"},
      {"stdin", {"-"}, " {\"a\":2}\n", " {\"a\":2}\n"},
      {"file", {std::string("@") + path}, "", "{\"from\": \"file\"}\n"},
      {"a text member from a file",
       {"to=+14155550100", std::string("body=@") + textPath},
       "",
       R"({"to":"+14155550100","body":"Hi \u003cBob\u003e,\nsee you"})"},
      {"a JSON member from a file", {std::string("meta:=@") + path}, "", R"({"meta":{"from":"file"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream for every row, so what one row reads cannot affect the next.
    std::istringstream in(c.stdinText);
    auto got = BuildPayload(c.items, in);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
  ::unlink(path);
  ::unlink(textPath);
}

TEST(BuildPayload, RefusesWhatIsNotAnArgumentForm) {
  struct Case {
    std::vector<std::string> items;
    std::string stdinText;
    std::string want;
  };
  // A lone "-" appears twice: with empty input, which is no JSON value, and with "1 2", which is
  // two values where one is allowed.
  const std::vector<Case> cases = {
      {{"agent_id"}, "", R"(argument "agent_id" is not key=value, key:=json)"},
      {{"=v"}, "", R"(argument "=v" is not key=value)"},
      {{":=1"}, "", R"(argument ":=1" is not key=value)"},
      {{"n:=ten"}, "", "the value of n:= is not valid JSON: invalid character 'e' in literal"},
      {{"{\"a\":1}", "b=2"}, "", "a whole payload ({\"a\":1}) cannot be combined"},
      {{"a=1", "-"}, "", "a whole payload (-) cannot be combined"},
      {{"{\"a\":"}, "", "the payload is not valid JSON: unexpected end of JSON input"},
      {{"-"}, "", "the payload on standard input is not valid JSON"},
      {{"-"}, "1 2", "the payload on standard input is not valid JSON"},
      {{"@/nonexistent/p.json"}, "", "cannot read the payload file /nonexistent/p.json"},
      {{"body=@/nonexistent/b.txt"}, "", "cannot read the body value file /nonexistent/b.txt"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the arguments themselves identify a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.items));
    std::istringstream in(c.stdinText);
    auto got = BuildPayload(c.items, in);
    ASSERT_FALSE(got.has_value()) << *got;
    // Matching the start is enough to tell the refusals apart and leaves the rest of the wording
    // free.
    EXPECT_TRUE(got.error().text.starts_with(c.want)) << got.error().text;
  }
}

}  // namespace
}  // namespace tellwyn::tools
