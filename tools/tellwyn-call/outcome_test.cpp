/*
 * Pins how error texts map to exit statuses and how a failure looks as JSON. The literal numbers
 * are used instead of the constants, so renumbering an exit status fails here.
 */
#include "outcome.hpp"

#include <gtest/gtest.h>

namespace tellwyn::tools {
namespace {

TEST(ClassifyAppError, ReadsTheBrokerStatusFromTheErrorText) {
  struct Case {
    std::string text;
    int exit;
    int http;
  };
  // Only an arrow straight after the path counts. The 503 row has a second arrow in its body and
  // must still give 503, while the refused connection has other text before its arrow and so gives
  // no status.
  const Case cases[] = {
      {"backend: POST /io.karvo.tellwyn/v1/numbers -> 402: insufficient budget", 4, 402},
      {"backend: GET /io.karvo.tellwyn/v1/agents/x -> 404: not found", 4, 404},
      {"backend: GET /v1/calls/c%20d -> 400: {\"error\":\"bad\"}", 4, 400},
      {"backend: GET /v1/usage -> 500: ", 5, 500},
      // 429 asks for the same call later, which a script handles apart from a wrong argument.
      {"backend: POST /v1/calls -> 429: {\"error\":\"slow down\"}", 3, 429},
      {"backend: DELETE /v1/x -> 503: upstream -> 404: no", 5, 503},
      // Statuses outside 4xx and 5xx, and failures without a status, are other app errors.
      {"backend: GET /v1/usage -> 304: ", 1, 304},
      {"backend: GET /v1/usage: context deadline exceeded", 1, 0},
      {"backend: GET /v1/usage: dial tcp: connection refused -> 500: x", 1, 0},
      {"method not found: tellwyn.nope", 1, 0},
      {"payload must be a JSON object: json: cannot unmarshal array", 1, 0},
      {"missing path param agent_id -> 404: x", 1, 0},
      {"backend: GET /v1/usage -> 40: short", 1, 0},
      {"backend: GET /v1/usage -> 4044: long", 1, 0},
      {"", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AppErrorClass got = ClassifyAppError(c.text);
    EXPECT_EQ(got.exit, c.exit);
    EXPECT_EQ(got.httpStatus, c.http);
  }
}

TEST(ErrorJSON, OneLineWithStatusWhenKnown) {
  // The line feed in the text comes out escaped, which keeps the result on one line, and a status
  // of 0 leaves http_status out.
  EXPECT_EQ(ErrorJSON("a \"b\" <c>\n", 2, 0), R"({"error":"a \"b\" \u003cc\u003e\n","exit":2})");
  EXPECT_EQ(ErrorJSON("x", 4, 402), R"({"error":"x","exit":4,"http_status":402})");
}

}  // namespace
}  // namespace tellwyn::tools
