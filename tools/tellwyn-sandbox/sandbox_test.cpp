#include "sandbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "admin.hpp"
#include "serve.hpp"
#include "state.hpp"
#include "testing.hpp"
#include "testing/status_matchers.hpp"
#include "webhooks.hpp"

using ::tellwyn::testing::IsOk;

namespace tellwyn::sandbox {
namespace {

using testing::Caller;
using testing::Field;
using testing::kBase;
using testing::TempDir;

class SandboxTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Caller alice_{dir_.Path("alice.json")};
  Caller bob_{dir_.Path("bob.json")};
  std::atomic<std::int64_t> skew_{0};  // added to the wall clock the sandbox sees
  // pinned, when not 0, stands in for the wall clock, so that a second ticking by in the middle
  // of a test does not move a skew that must be exact.
  std::atomic<std::int64_t> pinned_{0};
  // names stands in for the name service, so that no webhook host is looked up outside the
  // machine. Set before the deliveries that read it.
  std::map<std::string, std::vector<std::string>> names_ = {
      {"hooks.example.com", {"203.0.113.10"}}};
  Options Opts() {
    Options o;
    o.wall = [this] { return (pinned_ != 0 ? pinned_.load() : WallClock()) + skew_; };
    o.ticker = false;
    o.resolve = [this](const std::string& host) -> base::Result<std::vector<std::string>> {
      auto it = names_.find(host);
      if (it == names_.end()) return base::Fail(base::MakeError("unknown to the test's resolver"));
      return it->second;
    };
    return o;
  }
  Sandbox sb_{Opts()};

  Reply Do(const Caller& c, const std::string& method, const std::string& route,
           std::string body = "", std::map<std::string, std::string> query = {}) {
    return sb_.Handle(c.Request(method, route, std::move(body), std::move(query)));
  }
  Reply Admin(const std::string& method, const std::string& what, std::string body = "",
              std::map<std::string, std::string> query = {}) {
    return sb_.Handle(HttpRequest{method, std::string(kAdminPrefix) + what, {}, query, body});
  }
  // SetUpAgent gives alice an agent with a number: agent_000001 and num_000001.
  std::string SetUpAgent(const std::string& extra = "") {
    Reply agent = Do(
        alice_, "POST", "/v1/agents",
        R"({"name":"Front desk","voiceMode":"hosted","systemPrompt":"You book tables. Be brief."})" +
            std::string());
    EXPECT_EQ(agent.status, 200) << agent.body;
    Reply number = Do(alice_, "POST", "/v1/numbers",
                      R"({"agentId":"agent_000001","country":"US")" + extra + "}");
    EXPECT_EQ(number.status, 200) << number.body;
    return Field(number.body, "phoneNumber");
  }
};

TEST_F(SandboxTest, SignatureVerificationAcceptsTheSignedRequestOnly) {
  const std::string body = R"({"areaCode":"212","country":"US"})";
  HttpRequest good = alice_.Request("POST", "/v1/numbers", body);
  struct Case {
    std::string name;
    std::function<void(HttpRequest&)> tamper;
    std::int64_t skewSeconds;
    std::string wantError;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as signed", [](HttpRequest&) {}, 0, ""},
      {"clock 299 s ahead", [](HttpRequest&) {}, 299, ""},
      {"body changed", [](HttpRequest& r) { r.body = R"({"areaCode":"213","country":"US"})"; }, 0,
       "X-Karvo-Signature does not verify"},
      {"other path", [](HttpRequest& r) { r.path = kBase + "/v1/agents"; }, 0,
       "X-Karvo-Signature does not verify"},
      {"other method", [](HttpRequest& r) { r.method = "PUT"; }, 0,
       "X-Karvo-Signature does not verify"},
      {"path without the base", [](HttpRequest& r) { r.path = "/v1/numbers"; }, 0, "no such path"},
      {"stale timestamp", [](HttpRequest&) {}, 301, "X-Karvo-Timestamp is 301 s away"},
      {"timestamp from the future", [](HttpRequest&) {}, -301, "X-Karvo-Timestamp is 301 s away"},
      {"timestamp changed",
       [](HttpRequest& r) {
         r.headers["X-Karvo-Timestamp"] =
             std::to_string(std::stoll(r.headers["X-Karvo-Timestamp"]) - 1);
       },
       0, "X-Karvo-Signature does not verify"},
      {"another caller's key",
       [this](HttpRequest& r) {
         r.headers["X-Karvo-Caller"] = bob_.Request("GET", "/v1/usage").headers["X-Karvo-Caller"];
       },
       0, "X-Karvo-Signature does not verify"},
      {"no signature", [](HttpRequest& r) { r.headers.erase("X-Karvo-Signature"); }, 0,
       "missing X-Karvo-Signature header"},
      {"padded caller key", [](HttpRequest& r) { r.headers["X-Karvo-Caller"] += "="; }, 0,
       "X-Karvo-Caller is not an Ed25519 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox per row, so the $3.00 purchase of one row leaves budget for the next.
    // The skew is counted from the moment the request was signed.
    pinned_ = std::stoll(good.headers.at("X-Karvo-Timestamp"));
    skew_ = c.skewSeconds;
    Sandbox fresh(Opts());
    HttpRequest r = good;
    c.tamper(r);
    Reply rep = fresh.Handle(r);
    if (c.wantError.empty()) {
      EXPECT_EQ(rep.status, 200) << rep.body;
      EXPECT_EQ(Field(rep.body, "phoneNumber").substr(0, 8), "+1212555");
    } else {
      EXPECT_GE(rep.status, 400);
      EXPECT_NE(Field(rep.body, "error").find(c.wantError), std::string::npos) << rep.body;
      if (c.name != "path without the base") {
        EXPECT_EQ(rep.status, 401);
      }
    }
  }
}

TEST_F(SandboxTest, BudgetAllowsOneNumberThenAnswers402) {
  Reply first = Do(alice_, "POST", "/v1/numbers", R"({"country":"US"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Field(first.body, "id"), "num_000001");
  EXPECT_TRUE(Field(first.body, "phoneNumber").starts_with("+1415555")) << first.body;
  EXPECT_EQ(Field(first.body, "status"), "active");
  EXPECT_EQ(Field(first.body, "agentId"), "null");

  Reply second = Do(alice_, "POST", "/v1/numbers", R"({"country":"US"})");
  EXPECT_EQ(second.status, 402);
  EXPECT_EQ(second.body, R"({"error":"insufficient budget"})");

  // The refused purchase cost nothing: $2.00 is left for messages and calls.
  Reply usage = Do(alice_, "GET", "/v1/usage");
  ASSERT_EQ(usage.status, 200);
  std::string budget = Field(usage.body, "budget");
  EXPECT_EQ(Field(budget, "spent"), "3.00");
  EXPECT_EQ(Field(budget, "remaining"), "2.00");
  EXPECT_EQ(Field(Field(usage.body, "numbers"), "used"), "1");
  EXPECT_EQ(Field(Do(alice_, "GET", "/v1/numbers").body, "total"), "1");

  // Budgets are per caller: bob still has his $5.00, and his ids count from 1.
  Reply bobs = Do(bob_, "POST", "/v1/numbers", R"({"country":"CA"})");
  EXPECT_EQ(bobs.status, 200);
  EXPECT_EQ(Field(bobs.body, "id"), "num_000001");
  EXPECT_NE(Field(bobs.body, "phoneNumber"), Field(first.body, "phoneNumber"));
}

TEST_F(SandboxTest, UnknownIdsRoutesAndVerbs) {
  struct Case {
    std::string method, route, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/agents/agent_999999", "", 404, "agent not found: agent_999999"},
      {"DELETE", "/v1/contacts/contact_1", "", 404, "contact not found: contact_1"},
      {"GET", "/v1/calls/call_1/transcript", "", 404, "call not found: call_1"},
      {"POST", "/v1/messages/msg_1/reactions", R"({"reaction":"love"})", 404,
       "message not found: msg_1"},
      {"GET", "/v1/nothing-here", "", 404, "no such route: GET /io.karvo.tellwyn/v1/nothing-here"},
      {"PUT", "/v1/agents", "{}", 405, "method PUT not allowed"},
      {"POST", "/v1/agents", "[1]", 400, "tellwyn.create_agent: the request body must be a JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    Reply rep = Do(alice_, c.method, c.route, c.body);
    EXPECT_EQ(rep.status, c.status) << rep.body;
    EXPECT_EQ(Field(rep.body, "error").substr(0, c.error.size()), c.error) << rep.body;
  }
}

TEST_F(SandboxTest, MessagesChooseTheirChannelAndCharge) {
  SetUpAgent();
  struct Case {
    std::string to, body;
    int status;
    std::string channel, state;
  };
  const std::vector<Case> cases = {
      {"+14155550123", R"("body":"hi")", 200, "sms", "sent"},
      {"+14155550123", R"("body":"","media_url":"https://x.example/a.png")", 200, "mms", "sent"},
      {"+15555550150", R"("body":"hi","send_style":"confetti")", 200, "imessage", "sent"},
      {"grp_family", R"("body":"hi")", 200, "imessage", "sent"},
      {"+15555550004", R"("body":"hi")", 200, "sms", "failed"},
      {"+15555550005", R"("body":"hi")", 400, "", ""},
      {"+14155550123", R"("body":"")", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + " " + c.body);
    Reply rep = Do(alice_, "POST", "/v1/messages",
                   R"({"agent_id":"agent_000001","to_number":")" + c.to + R"(",)" + c.body + "}");
    ASSERT_EQ(rep.status, c.status) << rep.body;
    if (c.status != 200) continue;
    EXPECT_EQ(Field(rep.body, "channel"), c.channel);
    EXPECT_EQ(Field(rep.body, "status"), c.state);
    EXPECT_EQ(Field(rep.body, "agentId"), "agent_000001");
  }
  // $3.00 + sms 0.01 + mms 0.02 + two iMessages 0.01 each; the failed text is free.
  EXPECT_EQ(Field(Field(Do(alice_, "GET", "/v1/usage").body, "budget"), "spent"), "3.05");
  // Reactions are iMessage only.
  EXPECT_EQ(
      Do(alice_, "POST", "/v1/messages/msg_000003/reactions", R"({"reaction":"love"})").status,
      200);
  EXPECT_EQ(
      Do(alice_, "POST", "/v1/messages/msg_000001/reactions", R"({"reaction":"love"})").status,
      400);
  // Without a number the agent cannot send.
  Do(alice_, "POST", "/v1/agents", R"({"name":"No number"})");
  Reply none = Do(alice_, "POST", "/v1/messages",
                  R"({"agent_id":"agent_000002","to_number":"+14155550123","body":"x"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(Field(none.body, "error").find("has no number attached"), std::string::npos);
}

TEST_F(SandboxTest, CallsRunThroughTheirLifecycleOnTheClock) {
  SetUpAgent();
  ASSERT_EQ(Admin("POST", "script", R"({"number":"+14155550199","turns":["Yes?","Friday at 8."]})")
                .status,
            200);
  Reply call = Do(
      alice_, "POST", "/v1/calls",
      R"({"agentId":"agent_000001","toNumber":"+14155550199","initialGreeting":"Hi, table for two?"})");
  ASSERT_EQ(call.status, 200) << call.body;
  EXPECT_EQ(Field(call.body, "id"), "call_000001");
  EXPECT_EQ(Field(call.body, "status"), "queued");
  auto statusAfter = [&](int seconds) {
    sb_.Advance(seconds);
    return Field(Do(alice_, "GET", "/v1/calls/call_000001").body, "status");
  };
  EXPECT_EQ(statusAfter(1), "ringing");
  EXPECT_EQ(statusAfter(2), "in-progress");
  EXPECT_EQ(statusAfter(60), "completed");
  Reply done = Do(alice_, "GET", "/v1/calls/call_000001");
  std::string transcript = Field(done.body, "transcripts");
  for (const char* said : {"Hi, table for two?", "Yes?", "Friday at 8.", "Goodbye"}) {
    EXPECT_NE(transcript.find(said), std::string::npos) << said << " in " << transcript;
  }
  EXPECT_EQ(Field(done.body, "durationSeconds"), "10");  // five lines, two seconds each
  EXPECT_NE(Field(done.body, "endedAt"), "null");
  EXPECT_EQ(Do(alice_, "POST", "/v1/calls/call_000001/end", "{}").status, 409);

  // end_call settles a call in progress; before the answer it is canceled.
  Do(alice_, "POST", "/v1/calls", R"({"agentId":"agent_000001","toNumber":"+14155550198"})");
  sb_.Advance(4);
  Reply ended = Do(alice_, "POST", "/v1/calls/call_000002/end", "{}");
  EXPECT_EQ(Field(ended.body, "status"), "completed");
  EXPECT_EQ(Field(ended.body, "durationSeconds"), "1");
  Do(alice_, "POST", "/v1/calls", R"({"agentId":"agent_000001","toNumber":"+14155550198"})");
  EXPECT_EQ(Field(Do(alice_, "POST", "/v1/calls/call_000003/end", "{}").body, "status"),
            "canceled");
}

TEST_F(SandboxTest, MagicNumbersEndCallsAsDocumented) {
  SetUpAgent();
  struct Case {
    std::string number, final;
    int seconds;  // when it is final
  };
  const std::vector<Case> cases = {
      {"+15555550001", "busy", 2},
      {"+15555550002", "no-answer", 16},
      {"+15555550003", "voicemail", 8},
      {"+15555550004", "failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Reply call = Do(alice_, "POST", "/v1/calls",
                    R"({"agentId":"agent_000001","toNumber":")" + c.number + R"("})");
    ASSERT_EQ(call.status, 200) << call.body;
    std::string id = Field(call.body, "id");
    sb_.Advance(c.seconds - 1);
    EXPECT_NE(Field(Do(alice_, "GET", "/v1/calls/" + id).body, "status"), c.final);
    sb_.Advance(1);
    EXPECT_EQ(Field(Do(alice_, "GET", "/v1/calls/" + id).body, "status"), c.final);
  }
}

TEST_F(SandboxTest, InboundTextsReachNumberAndConversation) {
  std::string phone = SetUpAgent();
  Reply bad =
      Admin("POST", "inbound/sms", R"({"to":"+19999999999","from":"+14155550100","body":"x"})");
  EXPECT_EQ(bad.status, 400);
  Reply in = Admin("POST", "inbound/sms",
                   R"({"to":")" + phone + R"(","from":"+14155550100","body":"Are you open?"})");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(Field(in.body, "direction"), "inbound");
  EXPECT_EQ(Field(in.body, "channel"), "sms");
  Reply listed = Do(alice_, "GET", "/v1/numbers/num_000001/messages");
  EXPECT_NE(listed.body.find("Are you open?"), std::string::npos) << listed.body;
  Reply conv = Do(alice_, "GET", "/v1/conversations/" + Field(in.body, "conversationId"));
  ASSERT_EQ(conv.status, 200) << conv.body;
  EXPECT_EQ(Field(conv.body, "participant"), "+14155550100");
  // The answer goes into the same thread.
  Do(alice_, "POST", "/v1/messages",
     R"({"agent_id":"agent_000001","to_number":"+14155550100","body":"Yes, until 10."})");
  Reply thread = Do(alice_, "GET", "/v1/conversations/conv_000001/messages");
  EXPECT_NE(thread.body.find("Yes, until 10."), std::string::npos) << thread.body;
  // The cursor is a time: nothing is newer than the newest message.
  Reply after = Do(alice_, "GET", "/v1/numbers/num_000001/messages", "",
                   {{"after", Field(thread.body, "nextAfter")}});
  EXPECT_EQ(Field(after.body, "messages"), "[]");

  // Someone who writes over iMessage is answered over iMessage.
  Reply imsg =
      Admin("POST", "inbound/sms",
            R"({"to":")" + phone + R"(","from":"+14155550101","body":"hey","channel":"imessage"})");
  EXPECT_EQ(Field(imsg.body, "channel"), "imessage");
  Reply back = Do(alice_, "POST", "/v1/messages",
                  R"({"agent_id":"agent_000001","to_number":"+14155550101","body":"hey!"})");
  EXPECT_EQ(Field(back.body, "channel"), "imessage") << back.body;

  // An inbound call is answered by the number's agent.
  Reply call = Admin("POST", "inbound/call",
                     R"({"to":")" + phone + R"(","from":"+14155550100","turns":["Hello?"]})");
  ASSERT_EQ(call.status, 200) << call.body;
  EXPECT_EQ(Field(call.body, "direction"), "inbound");
  sb_.Advance(30);
  Reply got = Do(alice_, "GET", "/v1/calls/" + Field(call.body, "id"));
  EXPECT_EQ(Field(got.body, "status"), "completed");
  EXPECT_NE(Field(got.body, "transcripts").find("Hello?"), std::string::npos);
}

// WebhookReceiver is a loopback HTTP server that records what is posted to it.
struct WebhookReceiver {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<httplib::Request> got;
  std::atomic<int> status{200};
  std::string ip;
  explicit WebhookReceiver(std::string at = "127.0.0.1") : ip(std::move(at)) {
    srv.Post(".*", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard lock(mu);
      got.push_back(r);
      res.status = status;
    });
    port = srv.bind_to_any_port(ip);
    thread = std::thread([this] { srv.listen_after_bind(); });
  }
  ~WebhookReceiver() {
    srv.stop();
    thread.join();
  }
  std::string Url() const { return "http://" + ip + ":" + std::to_string(port) + "/hook"; }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST_F(SandboxTest, WebhooksAreSignedDeliveredAndRetried) {
  std::string phone = SetUpAgent();
  WebhookReceiver rx;
  Reply set = Do(alice_, "POST", "/v1/webhooks", R"({"url":")" + rx.Url() + R"("})");
  ASSERT_EQ(set.status, 200) << set.body;
  std::string secret = Field(set.body, "secret");
  EXPECT_TRUE(secret.starts_with("whsec_"));
  // Setting the webhook again keeps its secret, so that a running receiver goes on verifying;
  // a new secret comes with a webhook set after the old one was deleted.
  EXPECT_EQ(
      Field(Do(alice_, "POST", "/v1/webhooks", R"({"url":")" + rx.Url() + R"(","timeout":5})").body,
            "secret"),
      secret);
  ASSERT_EQ(Do(alice_, "DELETE", "/v1/webhooks").status, 200);
  std::string rotated =
      Field(Do(alice_, "POST", "/v1/webhooks", R"({"url":")" + rx.Url() + R"("})").body, "secret");
  EXPECT_TRUE(rotated.starts_with("whsec_"));
  EXPECT_NE(rotated, secret);
  secret = Field(Do(alice_, "GET", "/v1/webhooks").body, "secret");
  EXPECT_EQ(secret, rotated);

  Admin("POST", "inbound/sms", R"({"to":")" + phone + R"(","from":"+14155550100","body":"hi"})");
  ASSERT_EQ(Do(alice_, "POST", "/v1/webhooks/test", "{}").status, 200);
  sb_.WaitDeliveries();
  {
    std::lock_guard lock(rx.mu);
    ASSERT_EQ(rx.got.size(), 2u);
    const httplib::Request& r = rx.got[0];
    EXPECT_EQ(r.get_header_value("X-Tellwyn-Event"), "message.received");
    std::string ts = r.get_header_value("X-Tellwyn-Timestamp");
    EXPECT_EQ(r.get_header_value("X-Tellwyn-Signature"), WebhookSignature(secret, ts, r.body));
    EXPECT_NE(r.get_header_value("X-Tellwyn-Signature"), WebhookSignature("other", ts, r.body));
    EXPECT_EQ(Field(Field(r.body, "data"), "body"), "hi");
    EXPECT_EQ(rx.got[1].get_header_value("X-Tellwyn-Event"), "webhook.test");
  }
  // A receiver that fails is retried, and the attempts show in the deliveries.
  rx.status = 500;
  Do(alice_, "POST", "/v1/webhooks/test", "{}");
  sb_.WaitDeliveries();
  Reply list = Do(alice_, "GET", "/v1/webhooks/deliveries");
  auto doc = Parse(list.body);
  ASSERT_TRUE(doc);
  const Value& newest = (*doc)["deliveries"][0];
  EXPECT_EQ(Text(newest, "status"), "failed");
  EXPECT_EQ(newest["attempts"].Size(), static_cast<unsigned>(kMaxAttempts));
  EXPECT_EQ(newest["statusCode"].GetInt(), 500);
  Reply stats = Do(alice_, "GET", "/v1/webhooks/deliveries/stats");
  EXPECT_EQ(Field(stats.body, "delivered"), "2");
  EXPECT_EQ(Field(stats.body, "failed"), "1");
  EXPECT_EQ(Field(stats.body, "retried"), "1");

  // Other hosts are not posted to unless allowed.
  Do(alice_, "POST", "/v1/webhooks", R"({"url":"https://hooks.example.com/x"})");
  Do(alice_, "POST", "/v1/webhooks/test", "{}");
  sb_.WaitDeliveries();
  auto all = Parse(Do(alice_, "GET", "/v1/webhooks/deliveries").body);
  EXPECT_NE(Text((*all)["deliveries"][0], "error").find("-allow-remote-webhooks"),
            std::string::npos);
}

// An event that goes to the account's webhook and to its agent's carries one id in both copies
// (and in X-Tellwyn-Event-Id), so a receiver of both can handle it once; each delivery keeps an
// id of its own.
TEST_F(SandboxTest, OneEventHasOneIdWhereverItIsDelivered) {
  std::string phone = SetUpAgent();
  WebhookReceiver rx;
  std::string url = R"({"url":")" + rx.Url() + R"("})";
  ASSERT_EQ(Do(alice_, "POST", "/v1/webhooks", url).status, 200);
  ASSERT_EQ(Do(alice_, "POST", "/v1/agents/agent_000001/webhook", url).status, 200);
  Admin("POST", "inbound/sms", R"({"to":")" + phone + R"(","from":"+14155550100","body":"hi"})");
  sb_.WaitDeliveries();
  std::lock_guard lock(rx.mu);
  ASSERT_EQ(rx.got.size(), 2u);
  const httplib::Request& a = rx.got[0];
  const httplib::Request& b = rx.got[1];
  EXPECT_EQ(Field(a.body, "id"), Field(b.body, "id"));
  EXPECT_TRUE(Field(a.body, "id").starts_with("evt_")) << a.body;
  EXPECT_EQ(a.get_header_value("X-Tellwyn-Event-Id"), Field(a.body, "id"));
  EXPECT_EQ(b.get_header_value("X-Tellwyn-Event-Id"), Field(a.body, "id"));
  EXPECT_NE(a.get_header_value("X-Tellwyn-Delivery"), b.get_header_value("X-Tellwyn-Delivery"));
}

// Numbers as the world has them: +1 numbers have ten national digits with a real area code and
// exchange; others 8 to 15 digits. These were accepted and charged.
TEST_F(SandboxTest, NumbersThatNoPhoneHasAreRefusedAndNotCharged) {
  SetUpAgent();
  for (const std::string to :
       {"+12", "+1415555010", "+1415555010123", "+14151110100", "+10155550100", "+4420718"}) {
    SCOPED_TRACE(to);
    Reply r = Do(alice_, "POST", "/v1/messages",
                 R"({"agent_id":"agent_000001","to_number":")" + to + R"(","body":"x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("field to_number must be an E.164 number"), std::string::npos) << r.body;
    Reply call =
        Do(alice_, "POST", "/v1/calls", R"({"agentId":"agent_000001","toNumber":")" + to + R"("})");
    EXPECT_EQ(call.status, 400);
    EXPECT_NE(call.body.find("toNumber"), std::string::npos) << call.body;
  }
  EXPECT_EQ(Field(Field(Do(alice_, "GET", "/v1/usage").body, "budget"), "spent"), "3.00");
  EXPECT_EQ(Do(alice_, "POST", "/v1/messages",
               R"({"agent_id":"agent_000001","to_number":"+442071838750","body":"x"})")
                .status,
            200);
}

TEST_F(SandboxTest, InjectedFailures) {
  struct Case {
    std::string name;
    std::function<Reply()> call;
    int status;
  };
  const std::vector<Case> cases = {
      {"marker 503 in a path segment", [&] { return Do(alice_, "GET", "/v1/agents/sandbox:503"); },
       503},
      {"marker 429 in the query",
       [&] {
         return Do(alice_, "GET", "/v1/usage/by-agent", "", {{"period", "sandbox:429"}});
       },
       429},
      {"marker 500 in the body",
       [&] { return Do(alice_, "POST", "/v1/contacts", R"({"name":"sandbox:500"})"); }, 500},
      {"slow marker, then handled",
       [&] { return Do(alice_, "GET", "/v1/agents/sandbox:slow=10ms"); }, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().status, c.status);
  }
  EXPECT_EQ(Do(alice_, "GET", "/v1/usage/by-agent", "", {{"period", "sandbox:429"}})
                .headers["Retry-After"],
            "1");
  EXPECT_TRUE(Do(alice_, "GET", "/v1/agents/sandbox:reset").reset);
  // A fault set through the admin surface hits the next calls of its method only.
  ASSERT_EQ(Admin("POST", "faults", R"({"method":"tellwyn.usage","status":503,"times":2})").status,
            200);
  EXPECT_EQ(Do(alice_, "GET", "/v1/agents").status, 200);
  EXPECT_EQ(Do(alice_, "GET", "/v1/usage").status, 503);
  EXPECT_EQ(Do(alice_, "GET", "/v1/usage").status, 503);
  EXPECT_EQ(Do(alice_, "GET", "/v1/usage").status, 200);
  EXPECT_EQ(Admin("POST", "faults", R"({"method":"tellwyn.nope"})").status, 400);
}

// The admin surface is as strict as the broker's routes: a misspelt member used to be ignored,
// so {"statuss":429} injected the default 503 and {"chanel":"imessage"} arrived as SMS.
TEST_F(SandboxTest, AdminRefusesUnknownMembersAndWrongKinds) {
  SetUpAgent();
  struct Case {
    std::string what, body, error;
  } cases[] = {
      {"faults", R"({"method":"tellwyn.usage","statuss":429})",
       "fault: unknown field statuss (this operation takes method, status, delayMs, reset, times)"},
      {"faults", R"({"method":"tellwyn.usage","status":"429"})",
       "fault: field status must be a whole number"},
      {"faults", R"({"reset":"yes"})", "fault: field reset must be a boolean"},
      {"inbound/sms", R"({"to":"num_000001","from":"+14155550100","body":"x","chanel":"imessage"})",
       "inbound sms: unknown field chanel (this operation takes to, from, body, channel, "
       "media_urls)"},
      {"inbound/sms", R"({"to":"num_000001","from":"+14155550100","media_urls":[1]})",
       "inbound sms: field media_urls must be an array of strings"},
      {"inbound/call", R"({"to":"num_000001","from":"+14155550100","script":[]})",
       "inbound call: unknown field script (this operation takes to, from, turns)"},
      {"script", R"({"number":"+14155550199","turn":["Hi"]})",
       "script: unknown field turn (this operation takes number, turns)"},
      {"advance", R"({"secs":5})", "advance: unknown field secs (this operation takes seconds)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Admin("POST", c.what, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  // Nothing of the refused requests took effect.
  EXPECT_EQ(Admin("GET", "faults").body, "[]");
  EXPECT_EQ(Do(alice_, "GET", "/v1/usage").status, 200);
}

TEST_F(SandboxTest, AdminShowsItsHealthAndTheFaultsSet) {
  EXPECT_EQ(Admin("GET", "health").body, R"({"ok":true})");
  ASSERT_EQ(Admin("POST", "faults", R"({"method":"tellwyn.usage","status":429,"times":2})").status,
            200);
  EXPECT_EQ(Admin("GET", "faults").body,
            R"([{"method":"tellwyn.usage","status":429,"delayMs":0,"reset":false,"times":2}])");
  EXPECT_EQ(Do(alice_, "GET", "/v1/usage").status, 429);
  EXPECT_EQ(Admin("GET", "faults").body,
            R"([{"method":"tellwyn.usage","status":429,"delayMs":0,"reset":false,"times":1}])");
  ASSERT_EQ(Admin("DELETE", "faults").status, 200);
  EXPECT_EQ(Admin("GET", "faults").body, "[]");
}

TEST(Origin, TakesTheBrokerUrlAsRunShPrintsIt) {
  EXPECT_EQ(Origin("http://127.0.0.1:8787/io.karvo.tellwyn"), "http://127.0.0.1:8787");
  EXPECT_EQ(Origin("http://127.0.0.1:8787"), "http://127.0.0.1:8787");
  EXPECT_EQ(Origin("http://[::1]:9/a/b"), "http://[::1]:9");
}

TEST_F(SandboxTest, StateSurvivesARestartAndADamagedFileIsRefused) {
  std::string path = dir_.Path("state.json");
  {
    Options o = Opts();
    o.statePath = path;
    auto first = Sandbox::Open(o);
    ASSERT_THAT(first, IsOk());
    ASSERT_EQ((*first)->Handle(alice_.Request("POST", "/v1/agents", R"({"name":"Kept"})")).status,
              200);
  }
  Options o = Opts();
  o.statePath = path;
  auto second = Sandbox::Open(o);
  ASSERT_THAT(second, IsOk());
  Reply got = (*second)->Handle(alice_.Request("GET", "/v1/agents/agent_000001"));
  EXPECT_EQ(Field(got.body, "name"), "Kept");
  // Ids go on from where they were.
  Reply next = (*second)->Handle(alice_.Request("POST", "/v1/agents", R"({"name":"Next"})"));
  EXPECT_EQ(Field(next.body, "id"), "agent_000002");
  second->reset();

  for (const std::string damaged : {"{\"version\":1,\"accounts\":", "[]", "{\"version\":9}"}) {
    SCOPED_TRACE(damaged);
    { std::ofstream(path, std::ios::trunc) << damaged; }
    auto refused = Sandbox::Open(o);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("is damaged"), std::string::npos) << refused.error().text;
    std::ifstream in(path);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, damaged);  // never replaced
  }
}

TEST_F(SandboxTest, AdminSeedsInspectsAndResets) {
  SetUpAgent();
  Reply state = Admin("GET", "state");
  ASSERT_EQ(state.status, 200);
  // What the state shows can be loaded again, into another sandbox.
  Sandbox other(Opts());
  ASSERT_EQ(
      other.Handle(HttpRequest{"POST", std::string(kAdminPrefix) + "seed", {}, {}, state.body})
          .status,
      200);
  EXPECT_EQ(Field(other.Handle(alice_.Request("GET", "/v1/agents/agent_000001")).body, "name"),
            "Front desk");
  EXPECT_EQ(Admin("POST", "seed", R"({"accounts":{}})").status, 400);
  EXPECT_EQ(Admin("POST", "reset").status, 200);
  EXPECT_EQ(Do(alice_, "GET", "/v1/agents/agent_000001").status, 404);
  EXPECT_EQ(Admin("POST", "advance", "", {{"by", "2m"}}).status, 200);
  EXPECT_EQ(Admin("POST", "advance", "", {{"by", "soon"}}).status, 400);
  EXPECT_EQ(Admin("GET", "nothing").status, 404);
}

// Over real HTTP: the path is signed percent-decoded and routed as sent; the query is not signed.
TEST_F(SandboxTest, ServesOverHttpRoutingOnTheRawPath) {
  Server srv;
  Mount(srv, sb_, false);
  auto port = Bind(srv, "127.0.0.1", 0);
  ASSERT_THAT(port, IsOk());
  std::thread serving([&] { srv.listen_after_bind(); });

  // A second server on the same port is refused, not silently sharing it.
  Server second;
  auto again = Bind(second, "127.0.0.1", *port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "address already in use");

  httplib::Client cli("127.0.0.1", *port);
  cli.set_url_encode(false);
  cli.set_read_timeout(60, 0);
  auto headersFor = [&](const std::string& method, const std::string& decodedPath,
                        const std::string& body) {
    httplib::Headers h;
    for (auto& [k, v] : alice_.sign(method, decodedPath, body)) h.emplace(k, v);
    return h;
  };
  auto res =
      cli.Get(kBase + "/v1/agents/a%2Fb%20c", headersFor("GET", kBase + "/v1/agents/a/b c", ""));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 404) << res->body;
  EXPECT_EQ(Field(res->body, "error"), "agent not found: a/b c");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  const std::string body = R"({"name":"A"})";
  res = cli.Post(kBase + "/v1/agents", headersFor("POST", kBase + "/v1/agents", body), body,
                 "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Field(res->body, "id"), "agent_000001");

  res =
      cli.Get(kBase + "/v1/usage/daily?days=366", headersFor("GET", kBase + "/v1/usage/daily", ""));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;

  res = cli.Get(kBase + "/v1/agents/sandbox:reset",
                headersFor("GET", kBase + "/v1/agents/sandbox:reset", ""));
  EXPECT_FALSE(res && res->status == 200);

  res = cli.Get(kBase + "/v1/usage", httplib::Headers{});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(Field(res->body, "error"), "missing X-Karvo-Caller header");

  srv.stop();
  serving.join();
}

TEST(Parse, StopsAtTheNestingLimitBeforeRecursingFurther) {
  std::string objects;
  for (int i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxDepth + 1, '}');
  struct Case {
    std::string name;
    std::string text;
    int maxDepth;
    std::string wantError;  // empty: parsed
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", testing::Nested(kMaxDepth), kMaxDepth, ""},
      {"arrays one past it", testing::Nested(kMaxDepth + 1), kMaxDepth,
       "invalid JSON at byte 513: nested deeper than 512 levels"},
      {"objects one past it", objects, kMaxDepth,
       "invalid JSON at byte 2561: nested deeper than 512 levels"},
      {"a million levels", testing::Nested(1000000), kMaxDepth, "nested deeper than 512 levels"},
      {"a state holds bodies further down", testing::Nested(kMaxDepth + 100), kMaxStateDepth, ""},
      {"other faults read as before", "[1,]", kMaxDepth, "invalid JSON at byte 3: Invalid value."},
      {"a second value", "[] []", kMaxDepth, "The document root must not be followed by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text, c.maxDepth);
    if (c.wantError.empty()) {
      ASSERT_THAT(doc, IsOk());
      EXPECT_EQ(Write(*doc), c.text);
    } else {
      ASSERT_FALSE(doc);
      EXPECT_NE(doc.error().text.find(c.wantError), std::string::npos) << doc.error().text;
    }
  }
}

TEST_F(SandboxTest, DeepBodiesAreRefusedAndWhatWasKeptReadsBack) {
  // One level past the limit, in the body object.
  const std::string tooDeep = R"({"name":"A","x":)" + testing::Nested(kMaxDepth) + "}";
  struct Case {
    std::string name;
    std::function<Reply()> call;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"a signed route", [&] { return Do(alice_, "POST", "/v1/agents", tooDeep); },
       "tellwyn.create_agent: the request body must be a JSON object (invalid JSON at byte 528: "
       "nested deeper than 512 levels)"},
      {"an inbound text", [&] { return Admin("POST", "inbound/sms", tooDeep); },
       "nested deeper than 512 levels"},
      {"a fault", [&] { return Admin("POST", "faults", tooDeep); },
       "nested deeper than 512 levels"},
      {"a seed, a million levels deep",
       [&] { return Admin("POST", "seed", testing::Nested(1000000)); },
       "seed: invalid JSON at byte 1025: nested deeper than 1024 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.call();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(Field(r.body, "error").find(c.wantError), std::string::npos) << r.body;
  }

  // A field as deep as a body may hold sits deeper still in the state, which must load again.
  Options o = Opts();
  o.statePath = dir_.Path("state.json");
  const std::string deepest = testing::Nested(kMaxDepth - 1);
  {
    auto first = Sandbox::Open(o);
    ASSERT_THAT(first, IsOk());
    ASSERT_EQ((*first)->Handle(alice_.Request("POST", "/v1/agents", R"({"name":"A"})")).status,
              200);
    Reply kept = (*first)->Handle(
        alice_.Request("PATCH", "/v1/agents/agent_000001", R"({"notes":)" + deepest + "}"));
    ASSERT_EQ(kept.status, 200) << kept.body;
  }
  auto again = Sandbox::Open(o);
  ASSERT_THAT(again, IsOk());
  Reply agent = (*again)->Handle(alice_.Request("GET", "/v1/agents/agent_000001"));
  EXPECT_EQ(Field(agent.body, "notes"), deepest);
  EXPECT_EQ(Admin("POST", "seed", (*again)->StateJson()).status, 200);
}

TEST_F(SandboxTest, AdvanceRefusesStepsThatAreNegativeTooLongOrPastTheLastTime) {
  constexpr std::int64_t kStart = 1767322800;  // 2026-01-02
  struct Case {
    std::string name;
    std::int64_t clock;
    std::string body;
    std::map<std::string, std::string> query;
    std::string wantError;  // empty: moved
  };
  const std::vector<Case> cases = {
      {"a century", kStart, R"({"seconds":3155760000})", {}, ""},
      {"a second more",
       kStart,
       R"({"seconds":3155760001})",
       {},
       R"(advance: "seconds" must be from 0 to 3155760000 (100 years), not 3155760001)"},
      {"the largest int64",
       kStart,
       R"({"seconds":9223372036854775807})",
       {},
       R"(advance: "seconds" must be from 0 to 3155760000)"},
      {"backwards", kStart, R"({"seconds":-1})", {}, R"(advance: "seconds" must be from 0)"},
      {"not whole", kStart, R"({"seconds":1.5})", {}, R"(advance: "seconds" must be a whole)"},
      {"past any integer",
       kStart,
       R"({"seconds":18446744073709551616})",
       {},
       R"(advance: "seconds" must be a whole)"},
      {"a duration past a century",
       kStart,
       "",
       {{"by", "999999999d"}},
       "advance: by must be from 0 to 3155760000"},
      {"to the last second of 9999", kLatestTime - 10, R"({"seconds":10})", {}, ""},
      {"past it",
       kLatestTime - 10,
       R"({"seconds":11})",
       {},
       R"(advance: "seconds" would move the clock past 9999-12-31T23:59:59Z)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    o.clockStart = c.clock;
    Sandbox fresh(o);
    Reply r = fresh.Handle(
        HttpRequest{"POST", std::string(kAdminPrefix) + "advance", {}, c.query, c.body});
    if (c.wantError.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_GT(fresh.Now(), c.clock);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(Field(r.body, "error").find(c.wantError), std::string::npos) << r.body;
      EXPECT_EQ(fresh.Now(), c.clock);
    }
  }
}

constexpr std::chrono::seconds kAnswerWait{10};

// Served serves a sandbox over HTTP on a free loopback port for as long as it lives.
struct Served {
  Server srv;
  int port = 0;
  std::thread thread;
  explicit Served(Sandbox& sb, ServerLimits limits = {}) : srv(limits) {
    Mount(srv, sb, false);
    auto bound = Bind(srv, "127.0.0.1", 0);
    EXPECT_THAT(bound, IsOk());
    if (!bound) return;
    port = *bound;
    sb.Serving(srv.Listening("127.0.0.1"));
    thread = std::thread([this] { srv.listen_after_bind(); });
    // stop() is lost on a server that is not running yet.
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Served() {
    srv.stop();
    if (thread.joinable()) thread.join();
  }
};

std::string chunkOf(const std::string& data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

TEST_F(SandboxTest, BodiesPastTheLimitAre413WithoutBeingRead) {
  Served served(sb_);
  const std::string advance =
      "POST /_sandbox/advance HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string exact = R"({"seconds":1})" + std::string(kMaxBodyBytes - 13, ' ');
  struct Case {
    std::string name;
    std::function<testing::RawAnswer(testing::RawConn&)> send;
    int status;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"a length past the limit is answered before any body is sent",
       [&](testing::RawConn& c) {
         c.Send(advance + "Content-Length: 268435456\r\n\r\n");
         return c.Read(kAnswerWait);
       },
       413, "request body of 268435456 bytes is larger than 4194304 bytes"},
      {"so is an Expect: 100-continue",
       [&](testing::RawConn& c) {
         c.Send(advance + "Content-Length: 268435456\r\nExpect: 100-continue\r\n\r\n");
         return c.Read(kAnswerWait);
       },
       413, "request body of 268435456 bytes"},
      {"chunks are read no further than the limit",
       [&](testing::RawConn& c) {
         c.Send(advance + "Transfer-Encoding: chunked\r\n\r\n");
         const std::string mib = chunkOf(std::string(std::size_t{1} << 20, ' '));
         for (int i = 0; i < 64 && !c.Readable() && c.Send(mib); ++i) {
         }
         return c.Read(kAnswerWait);
       },
       413, "request body larger than 4194304 bytes"},
      {"a body of exactly the limit is taken",
       [&](testing::RawConn& c) {
         c.Send(advance + fmt::format("Content-Length: {}\r\n\r\n", exact.size()) + exact);
         return c.Read(kAnswerWait);
       },
       200, ""},
      {"so is one in chunks",
       [&](testing::RawConn& c) {
         std::string chunked = advance + "Transfer-Encoding: chunked\r\n\r\n";
         for (std::size_t at = 0; at < exact.size(); at += 100000) {
           chunked += chunkOf(exact.substr(at, 100000));
         }
         c.Send(chunked + "0\r\n\r\n");
         return c.Read(kAnswerWait);
       },
       200, ""},
      {"a GET has no body to take",
       [&](testing::RawConn& c) {
         c.Send(
             "GET /_sandbox/magic HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
         return c.Read(kAnswerWait);
       },
       400, "GET requests carry no body here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConn conn(served.port);
    testing::RawAnswer a = c.send(conn);
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    if (c.status != 200) {
      EXPECT_NE(Field(a.body, "error").find(c.wantError), std::string::npos) << a.body;
      // What is left of the request cannot be taken for the next one.
      EXPECT_TRUE(conn.WaitClosed(kAnswerWait));
    }
  }
  // Compressed, the body is small on the wire and counted as it unpacks.
  httplib::Client cli("127.0.0.1", served.port);
  cli.set_compress(true);
  cli.set_read_timeout(kAnswerWait);
  auto res =
      cli.Post("/_sandbox/seed", std::string(2 * kMaxBodyBytes, ' ') + "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413) << res->body;
}

TEST_F(SandboxTest, IdleAndHalfSentRequestsLeaveRoomForANewCaller) {
  ServerLimits limits;
  limits.workers = 2;
  limits.maxConnections = 16;
  limits.head = std::chrono::milliseconds(300);
  Served served(sb_, limits);
  std::vector<testing::RawConn> idle;
  for (int i = 0; i < 32; ++i) idle.emplace_back(served.port);
  std::vector<testing::RawConn> halfSent;
  for (int i = 0; i < 4; ++i) {
    halfSent.emplace_back(served.port);
    halfSent.back().Send("GET /_sandbox/magic HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  testing::RawConn caller(served.port);
  caller.Send("GET /_sandbox/magic HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(caller.Read(kAnswerWait).status, 200);
  // Room was made by closing the connection idle the longest; a head that stops coming is
  // given up.
  EXPECT_TRUE(idle.front().WaitClosed(kAnswerWait));
  EXPECT_TRUE(halfSent.front().WaitClosed(kAnswerWait));
}

TEST_F(SandboxTest, AConnectionCarriesKeptAliveAndPipelinedRequests) {
  Served served(sb_);
  const std::string tick =
      "POST /_sandbox/advance?by=1s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: 0\r\n\r\n";
  testing::RawConn c(served.port);
  c.Send(tick + tick);
  testing::RawAnswer first = c.Read(kAnswerWait), second = c.Read(kAnswerWait);
  ASSERT_EQ(first.status, 200) << first.head;
  ASSERT_EQ(second.status, 200) << second.head;
  EXPECT_EQ(std::stoll(Field(second.body, "now")), std::stoll(Field(first.body, "now")) + 1);
  c.Send(tick);
  EXPECT_EQ(c.Read(kAnswerWait).status, 200);

  testing::RawConn longHead(served.port);
  longHead.Send("GET /" + std::string(kMaxHeadBytes, 'a') + " HTTP/1.1\r\n");
  testing::RawAnswer refused = longHead.Read(kAnswerWait);
  EXPECT_EQ(refused.status, 431) << refused.head;
  EXPECT_EQ(Field(refused.body, "error"), "request line and headers longer than 65536 bytes");
  EXPECT_TRUE(longHead.WaitClosed(kAnswerWait));
}

TEST(LogLine, ShowsStatusLatencyAndShortenedBodies) {
  std::string big(1000, 'x');
  std::string line = LogLine("GET", "/io.karvo.tellwyn/v1/agents/a%2Fb", 404, 0.25, "",
                             R"({"error":"agent not found: a/b"})");
  EXPECT_EQ(
      line,
      R"(tellwyn-sandbox: GET /io.karvo.tellwyn/v1/agents/a%2Fb 404 0.25ms res={"error":"agent not found: a/b"})");
  std::string shortened = LogLine("POST", "/x", 200, 1, big, "{}");
  EXPECT_NE(shortened.find("... (1000 bytes)"), std::string::npos);
  EXPECT_LT(shortened.size(), 400u);
}

TEST(RefuseHost, AnswersItsOwnNamesAndAddressLiteralsOnly) {
  const Listen loopback{"127.0.0.1", "127.0.0.1", 8787};
  const Listen named{"localhost", "::1", 8787};
  const Listen wildcard{"0.0.0.0", "0.0.0.0", 8787};
  const Listen lan{"192.168.1.5", "192.168.1.5", 8787};
  struct Case {
    std::string name;
    Listen at;
    std::optional<std::string> host;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"the listen address and port", loopback, "127.0.0.1:8787", true},
      {"the listen address alone", loopback, "127.0.0.1", true},
      {"another loopback address", loopback, "127.1.2.3:8787", true},
      {"localhost", loopback, "localhost:8787", true},
      {"localhost in capitals", loopback, "LocalHost", true},
      {"a subdomain of localhost", loopback, "app.localhost:8787", true},
      {"IPv6 loopback", loopback, "[::1]:8787", true},
      {"IPv4-mapped loopback", loopback, "[::ffff:127.0.0.1]", true},
      {"no Host at all (HTTP/1.0)", loopback, std::nullopt, true},
      {"a name pointed at 127.0.0.1", loopback, "attacker.example:8787", false},
      {"a name that starts like loopback", loopback, "127.0.0.1.attacker.example", false},
      {"a name that ends like localhost", loopback, "evil-localhost:8787", false},
      {"another machine's address", loopback, "192.168.1.5:8787", false},
      {"IPv4 in brackets", loopback, "[127.0.0.1]:8787", false},
      {"a port that is not a number", loopback, "127.0.0.1:http", false},
      {"a port of six digits", loopback, "127.0.0.1:123456", false},
      {"listening on a name: the name", named, "localhost:8787", true},
      {"listening on a name: its address", named, "[::1]:8787", true},
      {"wildcard: any address literal", wildcard, "192.168.1.5:8787", true},
      {"wildcard: an IPv6 literal", wildcard, "[fe80::1]:8787", true},
      {"wildcard: a name is still refused", wildcard, "attacker.example:8787", false},
      {"LAN: its address", lan, "192.168.1.5:8787", true},
      {"LAN: another literal", lan, "10.0.0.7", true},
      {"LAN: a name", lan, "nas.lan:8787", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto why = RefuseHost(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt, c.at);
    EXPECT_EQ(!why.has_value(), c.answered) << why.value_or("");
    if (why) {
      EXPECT_TRUE(why->starts_with("misdirected request: Host \"")) << *why;
    }
  }
  EXPECT_EQ(RefuseHost("evil.example", loopback),
            "misdirected request: Host \"evil.example\" is not a name of this sandbox, which "
            "answers to localhost, 127.0.0.1 and [::1] (so that no web page can reach it under a "
            "name of its own)");
  EXPECT_NE(RefuseHost("nas.lan", Listen{"box.lan", "192.168.1.5", 8787})
                .value_or("")
                .find("answers to localhost, 127.0.0.1, [::1], box.lan and this machine's IP "
                      "addresses"),
            std::string::npos);
}

// raw writes one request on a connection of its own and reads the answer.
testing::RawAnswer raw(int port, const std::string& request) {
  testing::RawConn conn(port);
  conn.Send(request);
  return conn.Read(kAnswerWait);
}

TEST_F(SandboxTest, RequestsUnderAnotherHostAre421AndChangeNothing) {
  Served served(sb_);
  SetUpAgent();
  const std::string port = std::to_string(served.port);
  const std::string reset =
      "POST /_sandbox/reset HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n";
  std::string signedUsage = "GET " + kBase + "/v1/usage HTTP/1.1\r\n";
  for (auto& [k, v] : alice_.sign("GET", kBase + "/v1/usage", "")) {
    signedUsage += k + ": " + v + "\r\n";
  }
  struct Case {
    std::string name, request;
    int status;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"a reset under a rebound name", reset + "Host: attacker.example:" + port + "\r\n\r\n", 421,
       "misdirected request: Host \"attacker.example:" + port + "\" is not a name of this sandbox"},
      {"the state under a name that starts like loopback",
       "GET /_sandbox/state HTTP/1.1\r\nHost: 127.0.0.1.attacker.example\r\n\r\n", 421,
       "Host \"127.0.0.1.attacker.example\" is not"},
      {"a signed broker call under a rebound name",
       signedUsage + "Host: attacker.example:" + port + "\r\n\r\n", 421,
       "Host \"attacker.example:" + port + "\" is not"},
      {"two Host headers", reset + "Host: 127.0.0.1\r\nHost: attacker.example\r\n\r\n", 421,
       "misdirected request: more than one Host header"},
      {"a signed broker call under localhost", signedUsage + "Host: localhost:" + port + "\r\n\r\n",
       200, ""},
      {"HTTP/1.0 without Host", "GET /_sandbox/magic HTTP/1.0\r\n\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawAnswer a = raw(served.port, c.request);
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    EXPECT_NE(Field(a.body, "error").find(c.wantError), std::string::npos) << a.body;
  }
  EXPECT_EQ(Do(alice_, "GET", "/v1/agents/agent_000001").status, 200);  // not reset
  // A client library names the address it connects to.
  httplib::Client cli("127.0.0.1", served.port);
  auto res = cli.Get("/_sandbox/state");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

TEST_F(SandboxTest, AdminChangesWithoutAJsonContentTypeAre415AndChangeNothing) {
  pinned_ = WallClock();  // the clock moves by what is advanced alone
  Served served(sb_);
  SetUpAgent();
  std::int64_t clock = sb_.Now();
  struct Case {
    std::string name;
    std::optional<std::string> type;
    std::string line, body;
    int status;
  };
  const std::string fault = R"({"method":"*","status":503,"times":5})";
  const std::vector<Case> cases = {
      {"no type and no body, as a fetch without one", std::nullopt, "POST /_sandbox/reset", "",
       415},
      {"text/plain, as a cross-site fetch", "text/plain", "POST /_sandbox/reset", "{}", 415},
      {"a form", "application/x-www-form-urlencoded", "POST /_sandbox/advance?by=1d", "a=b", 415},
      {"a multipart form", "multipart/form-data; boundary=x", "POST /_sandbox/faults", fault, 415},
      {"a longer type", "application/json-patch+json", "POST /_sandbox/faults", fault, 415},
      {"a DELETE, which a page cannot send without asking", "text/plain", "DELETE /_sandbox/faults",
       "", 200},
      {"JSON with a charset", "application/json; charset=utf-8", "POST /_sandbox/advance?by=1s", "",
       200},
      {"JSON in capitals", "Application/JSON", "POST /_sandbox/advance?by=1s", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = c.line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.type) req += "Content-Type: " + *c.type + "\r\n";
    req += fmt::format("Content-Length: {}\r\n\r\n{}", c.body.size(), c.body);
    testing::RawAnswer a = raw(served.port, req);
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    if (c.status == 415) {
      EXPECT_NE(Field(a.body, "error").find("Content-Type: application/json"), std::string::npos)
          << a.body;
    }
  }
  EXPECT_EQ(Do(alice_, "GET", "/v1/agents/agent_000001").status, 200);  // not reset
  EXPECT_EQ(Do(alice_, "GET", "/v1/usage").status, 200);                // no fault injected
  EXPECT_EQ(sb_.Now(), clock + 2);                                      // the two JSON advances
  // Broker routes are signed, so their type is not asked for.
  const std::string body = R"({"name":"B"})";
  httplib::Client cli("127.0.0.1", served.port);
  httplib::Headers h;
  for (auto& [k, v] : alice_.sign("POST", kBase + "/v1/agents", body)) h.emplace(k, v);
  auto res = cli.Post(kBase + "/v1/agents", h, body, "text/plain");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST(PinTarget, PostsOnlyToCheckedLoopbackAddressesThatAreNotTheSandbox) {
  const std::map<std::string, std::vector<std::string>> names = {
      {"localhost", {"::1", "127.0.0.1"}},
      {"devbox", {"127.0.1.1"}},
      {"127.0.0.1.attacker.example", {"203.0.113.7"}},
      {"split.example", {"127.0.0.1", "203.0.113.7"}},
      {"sandbox.example", {"127.0.0.1"}},
  };
  Resolver resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    auto it = names.find(host);
    if (it == names.end()) return base::Fail(base::MakeError("no such host"));
    return it->second;
  };
  const Listen loopback{"127.0.0.1", "127.0.0.1", 8787};
  const Listen v6only{"::1", "::1", 8787};
  const Listen wildcard{"::", "::", 8787};
  struct Case {
    std::string url;
    Listen at;
    bool allowRemote;
    std::string ip;     // the address posted to
    std::string error;  // else why not
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000/hook", loopback, false, "127.0.0.1", ""},
      {"http://localhost:9000/hook", loopback, false, "::1", ""},
      {"http://devbox:9000/hook", loopback, false, "127.0.1.1", ""},
      {"https://[::1]/hook", loopback, false, "::1", ""},
      {"http://127.0.0.1:8787/hook", v6only, false, "127.0.0.1", ""},
      {"http://10.0.0.1/hook", loopback, true, "10.0.0.1", ""},
      {"http://127.0.0.1.attacker.example/", loopback, false, "",
       "not sent: 127.0.0.1.attacker.example resolves to 203.0.113.7, not a loopback address: "
       "the sandbox posts only to loopback addresses unless started with -allow-remote-webhooks"},
      {"http://split.example/", loopback, false, "",
       "not sent: split.example resolves to 203.0.113.7, not a loopback address"},
      {"http://10.0.0.1/hook", loopback, false, "", "not sent: 10.0.0.1 is not a loopback address"},
      {"http://nowhere.example/", loopback, true, "",
       "not sent: cannot resolve nowhere.example: no such host"},
      {"http://127.0.0.1@10.0.0.1/", loopback, true, "", "has a user name"},
      {"http://127.0.0.1:99999/", loopback, false, "", "has a port outside 1-65535"},
      {"http://[127.0.0.1]/", loopback, false, "", "has no host, or a malformed one"},
      {"ftp://127.0.0.1/", loopback, false, "", "is not an http:// or https:// URL"},
      {"http://127.0.0.1:8787/_sandbox/reset", loopback, false, "",
       "not sent: 127.0.0.1:8787 is the sandbox's own address"},
      {"http://sandbox.example:8787/_sandbox/faults", loopback, false, "",
       "not sent: sandbox.example resolves to 127.0.0.1:8787, the sandbox's own address"},
      {"http://localhost:8787/", wildcard, false, "", "resolves to [::1]:8787, the sandbox's own"},
      {"http://[::ffff:127.0.0.9]:8787/", wildcard, false, "", "127.0.0.9:8787 is the sandbox's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = PinTarget(c.url, c.at, c.allowRemote, resolve);
    if (!c.ip.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->ip, c.ip);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    }
  }
  auto u = ParseWebhookUrl("HTTP://[::1]:9000?a=b#frag");
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 9000);
  EXPECT_EQ(u->path, "/?a=b");
}

TEST_F(SandboxTest, AWebhookAtTheSandboxItselfIsRefusedWhenSet) {
  SetUpAgent();
  const Listen v4{"127.0.0.1", "127.0.0.1", 8787};
  const Listen wildcard{"::", "::", 8787};
  struct Case {
    std::string name;
    Listen at;
    std::string route, url;
    int status;
  };
  const std::vector<Case> cases = {
      {"its address", v4, "/v1/webhooks", "http://127.0.0.1:8787/_sandbox/reset", 400},
      {"localhost", v4, "/v1/webhooks", "http://localhost:8787/_sandbox/faults", 400},
      {"an agent's webhook", v4, "/v1/agents/agent_000001/webhook", "http://LOCALHOST:8787/x", 400},
      {"https on its port", v4, "/v1/webhooks", "https://127.0.0.1:8787/", 400},
      {"IPv6 loopback on a wildcard listener", wildcard, "/v1/webhooks", "http://[::1]:8787/", 400},
      {"another port", v4, "/v1/webhooks", "http://127.0.0.1:8788/hook", 200},
      {"IPv6 loopback when it listens on IPv4 alone", v4, "/v1/webhooks", "http://[::1]:8787/",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sb_.Serving(c.at);
    Reply r = Do(alice_, "POST", c.route, R"({"url":")" + c.url + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_NE(Field(r.body, "error").find("field url points at the sandbox"), std::string::npos)
          << r.body;
    }
  }
}

// What only a lookup or an older state can tell is refused when the delivery is made: the
// sandbox is not posted to, so its admin surface hears nothing.
TEST_F(SandboxTest, AWebhookThatReachesTheSandboxIsNotPosted) {
  Served served(sb_);
  const std::string phone = SetUpAgent();
  const std::string port = std::to_string(served.port);
  names_["sandbox.test"] = {"127.0.0.1"};
  ASSERT_EQ(
      Do(alice_, "POST", "/v1/webhooks", R"({"url":"http://127.0.0.1:1/placeholder"})").status,
      200);
  std::string state = sb_.StateJson();
  std::string placeholder = "http://127.0.0.1:1/placeholder";
  state.replace(state.find(placeholder), placeholder.size(),
                "http://127.0.0.1:" + port + "/_sandbox/reset");
  ASSERT_THAT(sb_.Seed(state), IsOk());
  Reply agentHook = Do(alice_, "POST", "/v1/agents/agent_000001/webhook",
                       R"({"url":"http://sandbox.test:)" + port + R"(/_sandbox/faults"})");
  ASSERT_EQ(agentHook.status, 200) << agentHook.body;

  Admin("POST", "inbound/sms", R"({"to":")" + phone + R"(","from":"+14155550100","body":"hi"})");
  sb_.WaitDeliveries();
  auto list = Parse(Do(alice_, "GET", "/v1/webhooks/deliveries").body);
  ASSERT_TRUE(list);
  const Value& ds = (*list)["deliveries"];
  ASSERT_EQ(ds.Size(), 2u);
  for (const Value& d : ds.GetArray()) {
    EXPECT_EQ(Text(d, "status"), "failed");
    EXPECT_NE(Text(d, "error").find("the sandbox's own address"), std::string::npos)
        << Text(d, "error");
    EXPECT_EQ(d["attempts"].Size(), 1u);
  }
  EXPECT_EQ(Do(alice_, "GET", "/v1/agents/agent_000001").status, 200);  // not reset
  EXPECT_EQ(Do(alice_, "GET", "/v1/usage").status, 200);                // no fault injected
}

// A name is looked up once per delivery, its retries included, and the address checked is the
// one connected to: a name server that answers otherwise the second time is not asked again.
// "localhost" resolves at 127.0.0.2 here, where no other lookup would lead.
TEST_F(SandboxTest, AWebhookNameIsResolvedOnceAndTheCheckedAddressIsPosted) {
  WebhookReceiver rx("127.0.0.2");
  rx.status = 500;
  std::atomic<int> lookups{0};
  Options o = Opts();
  o.resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    EXPECT_EQ(host, "localhost");
    return std::vector<std::string>{++lookups == 1 ? "127.0.0.2" : "203.0.113.9"};
  };
  Sandbox fresh(o);
  const std::string url = "http://localhost:" + std::to_string(rx.port) + "/hook";
  ASSERT_EQ(
      fresh.Handle(alice_.Request("POST", "/v1/webhooks", R"({"url":")" + url + R"("})")).status,
      200);
  ASSERT_EQ(fresh.Handle(alice_.Request("POST", "/v1/webhooks/test", "{}")).status, 200);
  fresh.WaitDeliveries();
  EXPECT_EQ(lookups, 1);
  ASSERT_EQ(rx.Count(), static_cast<std::size_t>(kMaxAttempts));
  std::lock_guard lock(rx.mu);
  EXPECT_EQ(rx.got[0].get_header_value("Host"), "localhost:" + std::to_string(rx.port));
}

TEST(HideSecrets, ShowsNoWebhookSecretInTheLog) {
  const std::string secret = "whsec_0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"set_webhook's answer", R"({"url":"http://127.0.0.1:9/h","secret":")" + secret + R"("})",
       R"({"url":"http://127.0.0.1:9/h","secret":"whsec_***"})"},
      {"a token anywhere", "GET /x?s=" + secret + "&t=1", "GET /x?s=whsec_***&t=1"},
      {"a seeded secret of another shape", R"({"secret" : "hunter2\"x", "n":1})",
       R"({"secret" : "***", "n":1})"},
      {"a value cut short", R"({"secret":"abc)", R"({"secret":"***)"},
      {"the word alone", R"(the "secret" is whsec_ and "secret", too)",
       R"(the "secret" is whsec_ and "secret", too)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HideSecrets(c.text), c.want);
  }
  // Hidden before the body is shortened, so that no piece of a secret across the cut shows.
  std::string body = std::string(230, 'x') + secret + '"' + std::string(100, 'y');
  std::string line = LogLine("GET", "/x", 200, 1, "", body);
  EXPECT_EQ(line.find("0123"), std::string::npos) << line;
  EXPECT_NE(line.find("whsec_***"), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format("({} bytes)", body.size())), std::string::npos) << line;
}

TEST(ListenWarning, WarnsBeyondLoopbackOnly) {
  struct Case {
    std::string ip;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", false},
                                         {"127.0.1.1", false},
                                         {"::1", false},
                                         {"0.0.0.0", true},
                                         {"::", true},
                                         {"192.168.1.5", true}}) {
    SCOPED_TRACE(c.ip);
    auto w = ListenWarning("HOST:8787", Listen{c.ip, c.ip, 8787});
    EXPECT_EQ(w.has_value(), c.warns);
    if (w) {
      EXPECT_TRUE(
          w->starts_with("warning: HOST:8787 is not a loopback address: anyone who can "
                         "reach it can read, seed and reset"))
          << *w;
    }
  }
}

}  // namespace
}  // namespace tellwyn::sandbox
