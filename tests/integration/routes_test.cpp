// The cloud methods end to end: the real app, called through its socket, forwarding to a recording
// broker. Each call's request is checked on the wire: verb, escaped path, query, body, signature.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ipc/envelope.hpp"
#include "json/json.hpp"
#include "testing/mock_broker.hpp"
#include "testing/process.hpp"
#include "testing/route_cases.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unix_client.hpp"

namespace tellwyn::testing {
namespace {

// Routes runs one app whose broker is the recording mock, with HOME and the identity in a fresh
// directory.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = HermeticEnv(dir_.Path("home"));
    env["TELLWYN_BACKEND_URL"] = broker_.URL();
    auto app = Process::Spawn(
        {.args = {"-socket", dir_.Path("s.sock"), "-identity", dir_.Path("id.json")}, .env = env});
    ASSERT_THAT(app, IsOk());
    app_ = std::move(*app);
    ASSERT_TRUE(app_->WaitForStderr("listening on", kWait)) << app_->Stderr();
    auto c = UnixClient::Connect(dir_.Path("s.sock"));
    ASSERT_THAT(c, IsOk());
    conn_ = std::move(*c);
  }

  // Call sends one request whose payload bytes are exactly `payload` ("" leaves it out) and
  // returns the answer.
  ipc::Envelope Call(std::string_view method, std::string_view payload) {
    std::string req = R"({"type":"req","req_id":"r)" + std::to_string(++seq_) + R"(","method":")" +
                      std::string(method) + '"';
    if (!payload.empty()) req.append(R"(,"payload":)").append(payload);
    req.push_back('}');
    if (auto st = conn_->SendFrame(req); !st) {
      ADD_FAILURE() << st.error().text;
      return {};
    }
    auto body = conn_->ReadFrame(kWait);
    if (!body) {
      ADD_FAILURE() << body.error().text << "\n" << app_->Stderr();
      return {};
    }
    auto env = ipc::DecodeEnvelope(*body);
    if (!env) {
      ADD_FAILURE() << env.error().text << ": " << *body;
      return {};
    }
    EXPECT_EQ(env->ReqID, "r" + std::to_string(seq_));
    return *env;
  }

  TempDir dir_;
  MockBroker broker_;
  std::unique_ptr<Process> app_;
  std::unique_ptr<UnixClient> conn_;
  int seq_ = 0;
};

// The app signs with its own identity: the three headers are there (their values are the
// signer's tests' business).
void ExpectSigned(const RecordedRequest& r) {
  for (const char* h : {"X-Karvo-Caller", "X-Karvo-Timestamp", "X-Karvo-Signature"}) {
    EXPECT_FALSE(r.Header(h).value_or("").empty()) << h << " missing";
  }
}

TEST_F(Routes, EveryCloudMethodSendsItsRequest) {
  ExpectEveryCloudMethodSendsItsRequest(
      broker_, [this](auto m, auto p) { return Call(m, p); }, ExpectSigned);
}

TEST_F(Routes, FieldsEndWhereTheRouteSays) {
  ExpectFieldsEndWhereTheRouteSays(
      broker_, [this](auto m, auto p) { return Call(m, p); }, ExpectSigned);
}

TEST_F(Routes, RefusedCallsSendNothing) {
  ExpectRefusedCallsSendNothing(broker_, [this](auto m, auto p) { return Call(m, p); });
}

TEST_F(Routes, BrokerFailureReachesTheCaller) {
  broker_.SetRule([](const RecordedRequest&) {
    return MockReply{.status = 404, .body = "not found\n", .contentType = "text/plain"};
  });
  auto reply = Call("tellwyn.get_agent", R"({"agent_id":"x"})");
  EXPECT_EQ(reply.Type, ipc::kTypeErr);
  EXPECT_EQ(reply.Error, "backend: GET /v1/agents/x -> 404: not found");
}

// textMember is the decoded text of one member of a JSON object, or "<missing>".
std::string textMember(std::string_view obj, const std::string& name) {
  auto m = json::ObjectMap(obj);
  if (!m || !m->contains(name)) return "<missing>";
  return json::Unquote(m->at(name)).value_or("<not a text>");
}

// The help document reports the version and base URL that start-up resolved, not defaults.
TEST_F(Routes, HelpShowsTheResolvedVersionAndBackend) {
  auto help = Call("tellwyn.help", "");
  ASSERT_EQ(help.Type, ipc::kTypeReply) << help.Error;
  EXPECT_EQ(textMember(help.Payload, "version"), "unknown");
  EXPECT_EQ(textMember(help.Payload, "backend"), broker_.URL()) << "the environment's override";

  dir_.WriteFile("app/manifest.json", R"({"app_version":"4.5.6"})");
  dir_.WriteFile("app/config.json", R"({"backend_url":"https://config.example.test"})");
  auto env = HermeticEnv(dir_.Path("home"));
  env.erase("TELLWYN_BACKEND_URL");
  auto app =
      Process::Spawn({.args = {"-socket", dir_.Path("m.sock"), "-identity", dir_.Path("id.json"),
                               "-manifest", dir_.Path("app/manifest.json")},
                      .env = env});
  ASSERT_THAT(app, IsOk());
  ASSERT_TRUE((*app)->WaitForStderr("listening on", kWait)) << (*app)->Stderr();
  auto c = UnixClient::Connect(dir_.Path("m.sock"));
  ASSERT_THAT(c, IsOk());
  ASSERT_TRUE((*c)->SendFrame(R"({"type":"req","req_id":"h","method":"tellwyn.help"})"));
  auto body = (*c)->ReadFrame(kWait);
  ASSERT_THAT(body, IsOk());
  auto reply = ipc::DecodeEnvelope(*body);
  ASSERT_TRUE(reply.has_value()) << *body;
  EXPECT_EQ(textMember(reply->Payload, "version"), "4.5.6");
  EXPECT_EQ(textMember(reply->Payload, "backend"), "https://config.example.test");
  EXPECT_TRUE(broker_.Requests().empty());
}

// A stop must not wait for a broker that never answers: the request in flight is abandoned.
TEST_F(Routes, TermWhileARequestIsInFlightEndsWithStatusZero) {
  broker_.SetRule([](const RecordedRequest&) { return MockReply{.hang = true}; });
  ASSERT_TRUE(conn_->SendFrame(R"({"type":"req","req_id":"1","method":"tellwyn.usage"})"));
  ASSERT_TRUE(broker_.WaitForRequests(1, kWait));
  ASSERT_TRUE(app_->Signal(SIGTERM));
  auto st = app_->WaitExit(kWait);
  ASSERT_TRUE(st.has_value()) << "still running after SIGTERM\n" << app_->Stderr();
  EXPECT_TRUE(st->exited) << "killed by signal " << st->signal;
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("s.sock")));
}

}  // namespace
}  // namespace tellwyn::testing
