#include "sandbox.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backend/signer.hpp"
#include "json/json.hpp"

namespace tellwyn::sandbox {
namespace {

const std::string kBase(kDefaultBase);

// TempDir is a directory removed with everything in it at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tellwyn-sandbox-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string Field(const std::string& body, const std::string& name) {
  auto members = json::ObjectMap(body);
  if (!members) return "<not an object: " + body + ">";
  auto it = members->find(name);
  if (it == members->end()) return "<missing " + name + ">";
  auto text = json::DecodeText(it->second, name);
  return text ? *text : std::string(it->second);
}

// Raw gives the exact JSON of one member.
std::string Raw(const std::string& body, const std::string& name) {
  auto members = json::ObjectMap(body);
  if (!members || !members->contains(name)) return "<missing " + name + ">";
  return std::string(members->at(name));
}

// Caller is one identity with its own signer, as one tellwyn-app would have.
struct Caller {
  backend::Signer sign;
  explicit Caller(const std::string& identityPath) {
    auto s = backend::NewSigner(identityPath);
    EXPECT_TRUE(s.has_value()) << s.error().text;
    sign = *s;
  }
  // Request builds a request under the base path, signed over what it carries.
  HttpRequest Request(const std::string& method, const std::string& route, std::string body = "",
                      std::map<std::string, std::string> query = {}) const {
    HttpRequest r{method, kBase + route, {}, std::move(query), std::move(body)};
    for (auto& [k, v] : sign(r.method, r.path, r.body)) r.headers[k] = v;
    return r;
  }
};

class SandboxTest : public ::testing::Test {
 protected:
  TempDir dir;
  Caller alice{dir.path + "/alice.json"};
  Caller bob{dir.path + "/bob.json"};
  std::atomic<std::int64_t> skew{0};  // added to the wall clock the sandbox sees
  Sandbox sb{kBase, [this] { return WallClock() + skew; }};

  Reply Do(const Caller& c, const std::string& method, const std::string& route,
           std::string body = "", std::map<std::string, std::string> query = {}) {
    return sb.Handle(c.Request(method, route, std::move(body), std::move(query)));
  }
};

TEST_F(SandboxTest, SignatureVerificationAcceptsTheSignedRequestOnly) {
  const std::string body = R"({"areaCode":"212"})";
  HttpRequest good = alice.Request("POST", "/v1/numbers", body);
  struct Case {
    std::string name;
    std::function<void(HttpRequest&)> tamper;
    std::int64_t skewSeconds;
    std::string wantError;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as signed", [](HttpRequest&) {}, 0, ""},
      {"clock 299 s ahead", [](HttpRequest&) {}, 299, ""},
      {"body changed", [](HttpRequest& r) { r.body = R"({"areaCode":"213"})"; }, 0,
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
         r.headers["X-Karvo-Caller"] = bob.Request("GET", "/v1/usage").headers["X-Karvo-Caller"];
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
    skew = c.skewSeconds;
    Sandbox fresh(kBase, [this] { return WallClock() + skew; });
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
  Reply first = Do(alice, "POST", "/v1/numbers", "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(Field(first.body, "id").starts_with("num_")) << first.body;
  EXPECT_TRUE(Field(first.body, "phoneNumber").starts_with("+1415555")) << first.body;
  EXPECT_EQ(Field(first.body, "status"), "active");
  EXPECT_EQ(Raw(first.body, "agentId"), "null");

  Reply second = Do(alice, "POST", "/v1/numbers", "{}");
  EXPECT_EQ(second.status, 402);
  EXPECT_EQ(second.body, R"({"error":"insufficient budget"})");

  // The refused purchase cost nothing: $2.00 is left for messages and calls.
  Reply usage = Do(alice, "GET", "/v1/usage");
  ASSERT_EQ(usage.status, 200);
  std::string budget = Raw(usage.body, "budget");
  EXPECT_EQ(Raw(budget, "spent"), "3.00");
  EXPECT_EQ(Raw(budget, "remaining"), "2.00");
  Reply listed = Do(alice, "GET", "/v1/numbers");
  EXPECT_EQ(Field(listed.body, "total"), "1");

  // Budgets are per caller: bob still has his $5.00.
  EXPECT_EQ(Do(bob, "POST", "/v1/numbers", "{}").status, 200);
  EXPECT_EQ(Field(Do(bob, "GET", "/v1/numbers").body, "total"), "1");
}

TEST_F(SandboxTest, UnknownIdsRoutesAndVerbs) {
  struct Case {
    std::string method, route;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/agents/agent_999999", 404, "agent not found: agent_999999"},
      {"DELETE", "/v1/contacts/contact_1", 404, "contact not found: contact_1"},
      {"GET", "/v1/calls/call_1/transcript", 404, "call not found: call_1"},
      {"POST", "/v1/messages/msg_1/reactions", 404, "message not found: msg_1"},
      {"GET", "/v1/nothing-here", 404, "no such route: GET /io.karvo.tellwyn/v1/nothing-here"},
      {"PUT", "/v1/agents", 405, "method PUT not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    Reply rep = Do(alice, c.method, c.route, c.method == "GET" || c.method == "DELETE" ? "" : "{}");
    EXPECT_EQ(rep.status, c.status) << rep.body;
    EXPECT_EQ(Field(rep.body, "error").substr(0, c.error.size()), c.error) << rep.body;
  }
}

TEST_F(SandboxTest, AgentNumberMessageAndCallFlow) {
  Reply agent = Do(alice, "POST", "/v1/agents", R"({"name":"Front desk","voice":"aria"})");
  ASSERT_EQ(agent.status, 200) << agent.body;
  std::string agentId = Field(agent.body, "id");
  Reply number = Do(alice, "POST", "/v1/numbers", R"({"agentId":")" + agentId + R"("})");
  ASSERT_EQ(number.status, 200) << number.body;
  std::string numberId = Field(number.body, "id");

  Reply shown = Do(alice, "GET", "/v1/agents/" + agentId);
  EXPECT_NE(shown.body.find(numberId), std::string::npos) << shown.body;

  Reply sent = Do(alice, "POST", "/v1/messages", R"({"to_number":"+15550001","body":"hi"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Field(sent.body, "numberId"), numberId);
  EXPECT_EQ(Field(sent.body, "agentId"), agentId);
  Reply convs = Do(alice, "GET", "/v1/agents/" + agentId + "/conversations");
  EXPECT_EQ(Field(convs.body, "total"), "1") << convs.body;

  Reply call = Do(alice, "POST", "/v1/calls", R"({"toNumber":"+15550001"})");
  ASSERT_EQ(call.status, 200) << call.body;
  EXPECT_EQ(Field(call.body, "status"), "in-progress");
  std::string callId = Field(call.body, "id");
  EXPECT_TRUE(callId.starts_with("call_"));
  skew = 10;  // "a moment" later
  Reply done = Do(alice, "GET", "/v1/calls/" + callId);
  EXPECT_EQ(Field(done.body, "status"), "completed");
  EXPECT_NE(Field(done.body, "transcript"), "[]");
  EXPECT_EQ(Do(alice, "POST", "/v1/calls/" + callId + "/end", "{}").status, 409);

  // $3.00 + $0.01 + $0.05 spent.
  std::string budget = Raw(Do(alice, "GET", "/v1/usage").body, "budget");
  EXPECT_EQ(Raw(budget, "spent"), "3.06");

  // Another caller sees none of it.
  EXPECT_EQ(Do(bob, "GET", "/v1/agents/" + agentId).status, 404);
}

// Over real HTTP: the path is signed percent-decoded, and the query is not signed.
TEST_F(SandboxTest, ServesOverHttpWithDecodedPathSignatures) {
  httplib::Server srv;
  Mount(srv, sb, false);
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { srv.listen_after_bind(); });

  httplib::Client cli("127.0.0.1", port);
  cli.set_url_encode(false);
  cli.set_read_timeout(60, 0);
  auto headersFor = [&](const std::string& method, const std::string& decodedPath,
                        const std::string& body) {
    httplib::Headers h;
    for (auto& [k, v] : alice.sign(method, decodedPath, body)) h.emplace(k, v);
    return h;
  };

  auto res = cli.Get(kBase + "/v1/agents/agent%20x?offset=1",
                     headersFor("GET", kBase + "/v1/agents/agent x", ""));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 404) << res->body;
  EXPECT_EQ(Field(res->body, "error"), "agent not found: agent x");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  const std::string body = R"({"name":"A"})";
  res = cli.Post(kBase + "/v1/agents", headersFor("POST", kBase + "/v1/agents", body), body,
                 "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(Field(res->body, "id").starts_with("agent_"));

  res = cli.Get(kBase + "/v1/usage/daily?days=x", headersFor("GET", kBase + "/v1/usage/daily", ""));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;

  res = cli.Get(kBase + "/v1/usage", httplib::Headers{});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(Field(res->body, "error"), "missing X-Karvo-Caller header");

  srv.stop();
  serving.join();
}

}  // namespace
}  // namespace tellwyn::sandbox
