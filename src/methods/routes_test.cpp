/*
 * Tests route forwarding at two levels. The first tests call objectFields, fillPath and jsonScalar
 * directly with raw JSON text and compare the exact value or error text. The Broker fixture then
 * registers the methods with a real client aimed at a recording broker, so a call passes through
 * dispatch, handler and HTTP, and a test can check both the reply envelope and the request that
 * arrived. Two tests at the end leave a request hanging and end it by deadline or by cancellation.
 */
#include "methods/routes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "backend/client.hpp"
#include "base/context.hpp"
#include "ipc/server.hpp"
#include "json/json.hpp"
#include "methods/register.hpp"
#include "testing/mock_broker.hpp"
#include "testing/route_cases.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"

using ::tellwyn::testing::IsOk;

namespace tellwyn::methods {
namespace {

using namespace std::chrono_literals;
using ::tellwyn::testing::MockBroker;
using ::tellwyn::testing::MockReply;
using ::tellwyn::testing::RecordedRequest;

using Fields = std::map<std::string, std::string>;

// ---- objectFields ----------------------------------------------------------------------------

TEST(ObjectFields, SplitsTopLevelMembersKeepingTheirText) {
  struct Case {
    std::string raw;
    Fields want;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {" null\n", {}},
      {"{}", {}},
      {R"({"a":1.50,"b":" x ","c":[1, 2],"d":{"e" : null}})",
       {{"a", "1.50"}, {"b", R"(" x ")"}, {"c", "[1, 2]"}, {"d", R"({"e" : null})"}}},
      {R"({"a":1,"a":"later"})", {{"a", R"("later")"}}},
      {R"({"agent\u005fid":"x"})", {{"agent_id", R"("x")"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = internal::objectFields(c.raw);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ObjectFields, RefusesAnythingButAnObject) {
  // The lone space is refused although the empty text is accepted above, so whitespace does not
  // count as an absent payload. The list also mixes valid JSON of another type with broken
  // objects, and both must fail with the same prefix.
  for (std::string raw : {"[1]", R"("s")", "5", "true", "{", R"({"a":})", " "}) {
    SCOPED_TRACE(raw);
    auto got = internal::objectFields(raw);
    ASSERT_FALSE(got.has_value());
    const std::string prefix = "payload must be a JSON object: ";
    EXPECT_EQ(got.error().text.substr(0, prefix.size()), prefix);
    EXPECT_GT(got.error().text.size(), prefix.size()) << "the reader's reason is missing";
  }
  // The loop checks only the prefix and that something follows it, so one complete text is pinned
  // here.
  EXPECT_EQ(internal::objectFields("[1]").error().text,
            "payload must be a JSON object: json: cannot unmarshal array into Go value of type "
            "map[string]json.RawMessage");
}

// ---- fillPath --------------------------------------------------------------------------------

TEST(FillPath, SubstitutesEachValueAsOneEscapedSegment) {
  // fillPath takes the fields by reference and removes each one it places in the path; left is
  // what must remain. In the last case agent_id and number_id are used up and other stays with its
  // text 7.
  struct Case {
    std::string name;
    std::string tmpl;
    std::vector<std::string> params;
    Fields fields;
    std::string want;
    Fields left;
  } cases[] = {
      {"number keeps its JSON text",
       "/v1/agents/{agent_id}",
       {"agent_id"},
       {{"agent_id", "42"}},
       "/v1/agents/42",
       {}},
      {"slash and space escaped",
       "/v1/agents/{agent_id}",
       {"agent_id"},
       {{"agent_id", R"("a/b c")"}},
       "/v1/agents/a%2Fb%20c",
       {}},
      {"kept characters",
       "/x/{k}",
       {"k"},
       {{"k", R"("AZaz09-._~$&+:=@")"}},
       "/x/AZaz09-._~$&+:=@",
       {}},
      {"reserved characters escaped upper-case",
       "/x/{k}",
       {"k"},
       {{"k", R"("?#%;,{}[]!'()*\"\\|^`")"}},
       "/x/%3F%23%25%3B%2C%7B%7D%5B%5D%21%27%28%29%2A%22%5C%7C%5E%60",
       {}},
      {"each UTF-8 byte escaped",
       "/x/{k}",
       {"k"},
       {{"k", R"("é€\u00e9")"}},
       "/x/%C3%A9%E2%82%AC%C3%A9",
       {}},
      {"control bytes escaped", "/x/{k}", {"k"}, {{"k", R"("\t\n\u007f")"}}, "/x/%09%0A%7F", {}},
      {"dots inside a longer value stay", "/x/{k}", {"k"}, {{"k", R"("...")"}}, "/x/...", {}},
      {"true and fractions verbatim",
       "/x/{a}/{b}",
       {"a", "b"},
       {{"a", "true"}, {"b", "1.50"}},
       "/x/true/1.50",
       {}},
      {"every occurrence replaced", "/x/{k}/y/{k}", {"k"}, {{"k", R"("v")"}}, "/x/v/y/v", {}},
      {"two parameters, others left",
       "/v1/agents/{agent_id}/numbers/{number_id}",
       {"agent_id", "number_id"},
       {{"agent_id", R"("a1")"}, {"number_id", R"("n1")"}, {"other", "7"}},
       "/v1/agents/a1/numbers/n1",
       {{"other", "7"}}},
  };
  // The loop variable is not const because fillPath changes c.fields, which is then compared with
  // c.left.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::fillPath(c.tmpl, c.params, {}, c.fields);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(c.fields, c.left);
  }
}

// The same value that gives a%2Fb%20c as an ordinary parameter goes in unchanged when listed as
// raw, so its slash adds a path segment. It is still decoded from JSON and still removed from the
// fields.
TEST(FillPath, RawParametersAreNotEscaped) {
  Fields fields{{"id", R"("a1")"}, {"rest", R"("a/b c")"}};
  auto got = internal::fillPath("/x/{id}/{rest}", {"id"}, {"rest"}, fields);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "/x/a1/a/b c");
  EXPECT_TRUE(fields.empty());
}

TEST(FillPath, NamesTheFirstParameterThatFails) {
  const std::string tmpl = "/v1/agents/{agent_id}/numbers/{number_id}";
  const std::vector<std::string> params{"agent_id", "number_id"};
  struct Case {
    Fields fields;
    std::string want;
  } cases[] = {
      {{}, R"(missing required path parameter "agent_id")"},
      {{{"number_id", R"("n")"}}, R"(missing required path parameter "agent_id")"},
      {{{"agent_id", R"("a")"}}, R"(missing required path parameter "number_id")"},
      {{{"Agent_ID", R"("a")"}, {"number_id", R"("n")"}},
       R"(missing required path parameter "agent_id")"},
      {{{"agent_id", R"("")"}}, R"(path parameter "agent_id" must not be empty)"},
      {{{"agent_id", "null"}, {"number_id", "null"}},
       R"(path parameter "agent_id" must not be empty)"},
      {{{"agent_id", R"("a")"}, {"number_id", "null"}},
       R"(path parameter "number_id" must not be empty)"},
      {{{"agent_id", R"(".")"}}, R"(path parameter "agent_id" must not be "." or "..")"},
      {{{"agent_id", R"("a")"}, {"number_id", R"("..")"}},
       R"(path parameter "number_id" must not be "." or "..")"},
      {{{"agent_id", R"("\u002e\u002e")"}}, R"(path parameter "agent_id" must not be "." or "..")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = internal::fillPath(tmpl, params, {}, c.fields);
    // The message dereferences got only when the assertion fails, which is exactly when it holds a
    // value.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text, c.want);
  }
}

// ---- jsonScalar ------------------------------------------------------------------------------

TEST(JsonScalar, StringsDecodeNullIsEmptyTheRestVerbatim) {
  struct Case {
    std::string v, want;
  } cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {R"("a\"b\\c\n\u00e9\u003c")", "a\"b\\c\n\xc3\xa9<"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"null", ""},
      {"1.50", "1.50"},
      {"1e3", "1e3"},
      {"-0", "-0"},
      {"true", "true"},
      {"false", "false"},
      {"[1, 2]", "[1, 2]"},
      {R"({"a" : "b"})", R"({"a" : "b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(internal::jsonScalar(c.v), c.want);
  }
}

// ---- forwarding against a recording broker ---------------------------------------------------

// Broker stands up the recording broker, a real client pointed at it and the full method table.
// HOME is a fresh directory so that purchases are recorded there and nowhere else.
class Broker : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so HOME is already redirected when SetUp
  // registers the handlers. The tests share this one directory.
  static void SetUpTestSuite() {
    home_ = new ::tellwyn::testing::TempDir;
    ASSERT_EQ(setenv("HOME", home_->path().c_str(), 1), 0);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    backend::Config cfg;
    // The added slash makes the recorded paths, such as /v1/numbers, also show that the client
    // does not double the slash when it joins base and path.
    cfg.BaseURL = broker_.URL() + "/";
    // The signer ignores its arguments and returns constant headers, so expected requests depend
    // on neither a key nor the clock.
    cfg.Sign = [](std::string_view, std::string_view, std::string_view) {
      return std::map<std::string, std::string>{{"X-Karvo-Caller", "test-caller"},
                                                {"X-Karvo-Timestamp", "1"},
                                                {"X-Karvo-Signature", "sig"}};
    };
    auto c = backend::New(std::move(cfg));
    ASSERT_THAT(c, IsOk());
    // Kept in the fixture so that a test can also build a handler with forward directly, bypassing
    // the method table.
    client_ = *c;
    auto st = registerHandlers(d_, client_, "9.9.9", broker_.URL());
    ASSERT_THAT(st, IsOk());
  }

  // Call dispatches one request the way a connection does; payload "" means none.
  ipc::Envelope Call(std::string_view method, std::string_view payload,
                     const base::Context& ctx = {}) {
    ipc::Envelope req;
    req.Type = std::string(ipc::kTypeReq);
    req.ReqID = "r1";
    req.Method = std::string(method);
    req.Payload = std::string(payload);
    return ipc::internal::dispatchOne(ctx, d_, req);
  }

  // Only returns the one request the broker saw; fails the test if there was not exactly one.
  std::optional<RecordedRequest> Only() { return ::tellwyn::testing::TakeOnly(broker_); }

  // CallChecked is Call that also checks the answer keeps the request id.
  ipc::Envelope CallChecked(std::string_view method, std::string_view payload) {
    auto reply = Call(method, payload);
    // ASSERT_EQ cannot be used in a function that returns a value; EXPECT_EQ records the failure
    // and still hands the reply back.
    EXPECT_EQ(reply.ReqID, "r1");
    return reply;
  }

  void ExpectNothingSent() { EXPECT_TRUE(broker_.Requests().empty()); }

  static ::tellwyn::testing::TempDir* home_;
  // Members are destroyed in reverse order, so the dispatcher and this test's client reference go
  // before the broker they talk to.
  MockBroker broker_;
  std::shared_ptr<const backend::Client> client_;
  ipc::Dispatcher d_;
};

::tellwyn::testing::TempDir* Broker::home_ = nullptr;

// The fixed signer of the fixture names the caller "test-caller".
void expectTestCaller(const RecordedRequest& r) {
  // A missing header becomes an empty string and fails the comparison, instead of reading an empty
  // optional.
  EXPECT_EQ(r.Header("X-Karvo-Caller").value_or(""), "test-caller");
}

TEST_F(Broker, EveryCloudMethodSendsItsRequest) {
  ::tellwyn::testing::ExpectEveryCloudMethodSendsItsRequest(
      broker_, [this](auto m, auto p) { return CallChecked(m, p); }, expectTestCaller);
}

TEST_F(Broker, FieldsEndWhereTheRouteSays) {
  ::tellwyn::testing::ExpectFieldsEndWhereTheRouteSays(
      broker_, [this](auto m, auto p) { return CallChecked(m, p); }, expectTestCaller);
}

// No caller check is passed, unlike in the two tests above, because a refused call leaves no
// request whose headers could be examined.
TEST_F(Broker, PayloadAndPathErrorsSendNothing) {
  ::tellwyn::testing::ExpectRefusedCallsSendNothing(
      broker_, [this](auto m, auto p) { return CallChecked(m, p); });
}

TEST_F(Broker, BrokerAnswersAndFailuresPassThrough) {
  broker_.SetRule([](const RecordedRequest& r) {
    if (r.path == "/v1/agents/missing") return MockReply{.status = 404, .body = "not found\n"};
    return MockReply{.body = R"( {"id" : "a1", "n": 1.50} )"};
  });
  auto ok = Call("tellwyn.get_agent", R"({"agent_id":"a1"})");
  EXPECT_EQ(ok.Type, ipc::kTypeReply);
  // Compacting both removes the spacing from the comparison and shows that 1.50 was not rewritten
  // as 1.5. A payload that is not JSON shows up as the text invalid.
  EXPECT_EQ(json::Compact(ok.Payload).value_or("invalid"), R"({"id":"a1","n":1.50})");

  auto bad = Call("tellwyn.get_agent", R"({"agent_id":"missing"})");
  EXPECT_EQ(bad.Type, ipc::kTypeErr);
  // The broker's body ends in a newline that the error text must not carry.
  EXPECT_EQ(bad.Error, "backend: GET /v1/agents/missing -> 404: not found");
}

TEST_F(Broker, UnknownMethodIsNotFoundAndLocalMethodsAreBound) {
  auto unknown = Call("tellwyn.no_such_method", "{}");
  EXPECT_EQ(unknown.Type, ipc::kTypeErr);
  EXPECT_EQ(unknown.Error, "method not found: tellwyn.no_such_method");

  // The 52 rows of CloudRoutes plus the two local methods checked below make 54, so adding a
  // method means changing this number.
  EXPECT_EQ(d_.handlers.size(), 54u);
  EXPECT_TRUE(d_.handlers.contains("tellwyn.mynumber"));
  EXPECT_TRUE(d_.handlers.contains("tellwyn.help"));
  ExpectNothingSent();
}

TEST_F(Broker, APurchaseIsRecordedLocally) {
  broker_.SetRule([](const RecordedRequest&) {
    return MockReply{.body = R"({"id":"num-77","phone_number":"+15550077"})"};
  });
  auto bought = Call("tellwyn.buy_number", R"({"areaCode":"555"})");
  ASSERT_EQ(bought.Type, ipc::kTypeReply) << bought.Error;
  EXPECT_EQ(bought.Payload, R"({"id":"num-77","phone_number":"+15550077"})");
  // Only has already reported a failure when it returns nothing; the condition just avoids reading
  // an empty optional.
  if (auto r = Only())
    ::tellwyn::testing::ExpectRequest(*r, "POST", "/v1/numbers", "", R"({"areaCode":"555"})",
                                      expectTestCaller);

  auto mine = Call("tellwyn.mynumber", "");
  ASSERT_EQ(mine.Type, ipc::kTypeReply) << mine.Error;
  EXPECT_NE(mine.Payload.find("num-77"), std::string::npos) << mine.Payload;
  // Only took the purchase request out of the broker's record, so an empty record here means that
  // mynumber was answered without asking the broker.
  ExpectNothingSent();
}

// The call's deadline and the caller's cancellation both abort a request the broker never
// answers, and the error says which.
TEST_F(Broker, DeadlineAbortsAHangingRequest) {
  broker_.SetRule([](const RecordedRequest&) { return MockReply{.hang = true}; });
  // Calling forward with a hand-made route allows a 300 ms timeout in place of the one the method
  // table would give. The context passed below has no deadline of its own, so that timeout is what
  // ends the call.
  route r;
  r.method = "GET";
  r.pathTmpl = "/v1/usage";
  auto h = forward(client_, r, 300ms);
  auto got = ipc::CallAndWait(h, base::Context{}, ipc::Envelope{});
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(got.error->Is(base::Cause::kDeadlineExceeded)) << got.error->text;
  EXPECT_NE(got.error->text.find("context deadline exceeded"), std::string::npos)
      << got.error->text;
}

TEST_F(Broker, CancellationAbortsAHangingRequest) {
  broker_.SetRule([](const RecordedRequest&) { return MockReply{.hang = true}; });
  auto parent = base::WithCancel(base::Context{});
  // Waiting for the broker to see the request ensures that the cancellation hits a call in flight,
  // not one still unsent. Call blocks this thread, so the cancel has to come from another one.
  std::thread canceller([&] {
    if (broker_.WaitForRequests(1, 60s)) parent.Cancel();
  });
  auto reply = Call("tellwyn.usage", "", parent.context());
  // The thread uses parent and the fixture by reference, so it must finish before the test
  // returns.
  canceller.join();
  EXPECT_EQ(reply.Type, ipc::kTypeErr);
  EXPECT_NE(reply.Error.find("context canceled"), std::string::npos) << reply.Error;
}

}  // namespace
}  // namespace tellwyn::methods
