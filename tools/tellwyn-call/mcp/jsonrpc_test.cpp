/*
 * Checks Parse and the line builders against literal JSON text. Two tables drive Parse, one of
 * lines it must take and one of lines it must refuse, and each row runs under a trace of its own
 * line so that a failure names it. The last test compares built lines byte for byte and feeds one
 * of them back through Parse, which ties the two halves together.
 */
#include "jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tellwyn::tools::mcp::jsonrpc {
namespace {

// Each row lists every field of the Message, so a value that lands in the wrong member fails as
// well. The last row joins three rules: an escaped version equals "2.0", an escaped method name is
// decoded to m/x, and the second of two ids is the one kept.
TEST(JsonRpcParse, SortsWhatArrives) {
  struct Case {
    std::string line;
    Kind kind;
    std::string id, method, params, result;
    // An empty {} here means no error member at all, which is not the same as an error with empty
    // text.
    std::optional<std::string> error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::kRequest, "1", "ping", "", "", {}},
      {R"({"method":"tools/call","params":{"name":"x"},"id":"a b","jsonrpc":"2.0"})",
       Kind::kRequest,
       R"("a b")",
       "tools/call",
       R"({"name":"x"})",
       "",
       {}},
      {R"( { "jsonrpc" : "2.0" , "id" : 7.5 , "method" : "m" , "params" : [1] } )",
       Kind::kRequest,
       "7.5",
       "m",
       "[1]",
       "",
       {}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       Kind::kNotification,
       "",
       "notifications/initialized",
       "",
       "",
       {}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
       Kind::kNotification,
       "",
       "notifications/cancelled",
       R"({"requestId":3})",
       "",
       {}},
      {R"({"jsonrpc":"2.0","id":"e1","result":{"action":"accept"}})",
       Kind::kResponse,
       R"("e1")",
       "",
       "",
       R"({"action":"accept"})",
       {}},
      {R"({"jsonrpc":"2.0","id":"e2","error":{"code":-1,"message":"no"}})", Kind::kResponse,
       R"("e2")", "", "", "", R"({"code":-1,"message":"no"})"},
      {R"({"jsonrpc":"\u0032.0","id":1,"method":"m\u002fx","id":2})",
       Kind::kRequest,
       "2",
       "m/x",
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = Parse(c.line);
    // Has to be an ASSERT: the lines below read through m, which holds no Message when Parse
    // refused the line.
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->kind, c.kind);
    // Ids are compared as raw JSON, so the string id "a b" is expected with its quotes while the
    // method is expected decoded.
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->params, c.params);
    EXPECT_EQ(m->result, c.result);
    EXPECT_EQ(m->error, c.error);
  }
}

// Every refusal names its code and, when the id could be read, answers under it.
TEST(JsonRpcParse, RefusesWithTheRightCodeAndId) {
  struct Case {
    std::string line;
    Code code;
    // "null" is expected where the line fails before its id is accepted (not JSON, not an object,
    // an id of the wrong kind) or has no id. Once an id is read, later complaints carry it: the
    // row with id 10 has spaces around the number, yet is answered under plain 10.
    std::string id;
  } cases[] = {
      {"", Code::kParseError, "null"},
      {"{\"jsonrpc\":\"2.0\",", Code::kParseError, "null"},
      {"garbage", Code::kParseError, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"} {})", Code::kParseError, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", Code::kInvalidRequest, "null"},
      {R"("ping")", Code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", Code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})", Code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", Code::kInvalidRequest, "null"},
      {R"({"id":4,"method":"m"})", Code::kInvalidRequest, "4"},
      {R"({"jsonrpc":"1.0","id":"x","method":"m"})", Code::kInvalidRequest, R"("x")"},
      {R"({"jsonrpc":2.0,"id":5,"method":"m"})", Code::kInvalidRequest, "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", Code::kInvalidRequest, "6"},
      {R"({"jsonrpc":"2.0","id":8,"method":"m","params":"p"})", Code::kInvalidRequest, "8"},
      {R"({"jsonrpc":"2.0","id":9})", Code::kInvalidRequest, "9"},
      {R"({"jsonrpc":"2.0","result":{}})", Code::kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id": 10 ,"method":null})", Code::kInvalidRequest, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = Parse(c.line);
    // Reading error() of a line that was taken would be undefined, so the test stops here.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code, c.code);
    EXPECT_EQ(m.error().id, c.id);
    // The wording is left free; only an empty message fails.
    EXPECT_FALSE(m.error().message.empty());
  }
}

TEST(JsonRpcLines, AreOneCompactObjectEach) {
  EXPECT_EQ(ResultLine("1", "{}"), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(ErrorLine(R"("a")", Code::kMethodNotFound, "method \"x\" not found\n<b>"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32601,\"message\":"
            "\"method \\\"x\\\" not found\\n\\u003cb\\u003e\"}}\n");
  EXPECT_EQ(NotificationLine("notifications/progress", R"({"progress":1})"),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
            "\"params\":{\"progress\":1}}\n");
  // No params member may appear, not even an empty one.
  EXPECT_EQ(NotificationLine("n", ""), "{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n");
  EXPECT_EQ(
      RequestLine(R"("e1")", "elicitation/create", "{}"),
      "{\"jsonrpc\":\"2.0\",\"id\":\"e1\",\"method\":\"elicitation/create\",\"params\":{}}\n");
  // What is written reads back as what it was.
  const std::string line = ResultLine("42", R"({"content":[]})");
  // Parse expects the line without its line feed, so the last byte is cut off. The view points
  // into line, which has to stay alive during the call.
  auto back = Parse(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, Kind::kResponse);
  EXPECT_EQ(back->id, "42");
  EXPECT_EQ(back->result, R"({"content":[]})");
}

}  // namespace
}  // namespace tellwyn::tools::mcp::jsonrpc
