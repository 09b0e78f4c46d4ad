// An agent's session through the real tellwyn-app against the real tellwyn-sandbox: inbound
// text, webhook POST verified with its secret, a call through its lifecycle to a transcript, a
// busy number and a 503 as the app reports them; then the sandbox's process-level promises
// (state kept across a restart, a damaged state file refused, one sandbox per port, hostile
// requests and idle connections survived).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "jsonv.hpp"
#include "serve.hpp"
#include "testing.hpp"
#include "testing/proc_stats.hpp"
#include "testing/process.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unix_client.hpp"
#include "webhooks.hpp"

using ::tellwyn::testing::IsOk;

namespace tellwyn::sandbox {
namespace {

using ::tellwyn::testing::kWait;
using ::tellwyn::testing::Process;
using ::tellwyn::testing::TempDir;
using ::tellwyn::testing::UnixClient;

// Passes on PATH and nothing else from the test's own environment. The check is needed because
// getenv gives null for an unset variable, which a std::string cannot be built from.
std::map<std::string, std::string> pathEnv() {
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  return env;
}

// startSandbox runs the sandbox binary on a free port and returns it with its origin.
std::unique_ptr<Process> startSandbox(std::vector<std::string> args, std::string& origin) {
  // Port 0 lets the system pick a free port, so tests can run side by side. The pair goes in front
  // of the caller's options.
  args.insert(args.begin(), {"-listen", "127.0.0.1:0"});
  auto p = Process::Spawn({.binary = TELLWYN_SANDBOX_BINARY, .args = args, .env = pathEnv()});
  EXPECT_THAT(p, IsOk());
  if (!p) return nullptr;
  // The port is not known until the sandbox prints it, so this wait has to come before the origin
  // is read.
  EXPECT_TRUE((*p)->WaitForStderr("listening on http", kWait)) << (*p)->Stderr();
  std::string err = (*p)->Stderr();
  auto at = err.find("listening on ") + 13;
  origin = err.substr(at, err.find('\n', at) - at);
  return std::move(*p);
}

// Envelope is one reply or err envelope, read back.
struct Envelope {
  std::string type, payload, error;
};

// Speaks to the app over one socket, one request at a time: Call sends a frame and takes the next
// frame as its answer, without comparing req_id. Two calls at once on one Session would mix up
// their answers.
class Session {
 public:
  explicit Session(std::unique_ptr<UnixClient> c) : c_(std::move(c)) {}
  // The payload is pasted in as JSON and the method without escaping, so callers must pass valid
  // text. If no frame comes in time, the empty Envelope that is returned fails the caller's check
  // of type.
  Envelope Call(const std::string& method, const std::string& payload) {
    std::string req = R"({"type":"req","req_id":")" + std::to_string(++id_) + R"(","method":")" +
                      method + R"(","payload":)" + payload + "}";
    EXPECT_TRUE(c_->SendFrame(req));
    auto frame = c_->ReadFrame(kWait);
    EXPECT_THAT(frame, IsOk());
    if (!frame) return {};
    auto doc = Parse(*frame);
    EXPECT_TRUE(doc);
    Envelope a{Text(*doc, "type"), "", Text(*doc, "error")};
    // The payload is kept as JSON text for member to read; it stays empty when the envelope has
    // none.
    if (const Value* p = Find(*doc, "payload")) a.payload = Write(*p);
    return a;
  }

 private:
  std::unique_ptr<UnixClient> c_;
  // Raised before use, so the first request has the id "1".
  int id_ = 0;
};

// Gives a string member's text and any other member as JSON, so calls can be nested:
// member(member(body, "data"), "body") reads a member of an inner object. Text that does not parse
// and a member that is not there both give "".
std::string member(const std::string& json, std::string_view name) {
  auto doc = Parse(json);
  if (!doc) return "";
  const Value* v = Find(*doc, name);
  if (!v) return "";
  return v->IsString() ? std::string(v->GetString()) : Write(*v);
}

TEST(EndToEnd, AnAgentSessionThroughTheApp) {
  TempDir dir;
  // Webhooks land here, on loopback.
  httplib::Server rx;
  // Guards hooks, which the server's threads fill while the test reads it.
  std::mutex mu;
  std::vector<httplib::Request> hooks;
  rx.Post("/hook", [&](const httplib::Request& r, httplib::Response&) {
    std::lock_guard lock(mu);
    hooks.push_back(r);
  });
  // Binding comes before the thread starts, so the port is known for the webhook URL and is
  // already taken when the sandbox posts to it.
  int rxPort = rx.bind_to_any_port("127.0.0.1");
  std::thread rxThread([&] { rx.listen_after_bind(); });

  std::string origin;
  // The clock is fixed and moves when the test advances it, so each state of a call can be
  // observed without a race against real time.
  auto sbx = startSandbox({"-clock", "2026-01-02T03:04:05Z"}, origin);
  ASSERT_TRUE(sbx);
  auto env = ::tellwyn::testing::HermeticEnv(dir.Path("home"));
  // Points the app at this sandbox; the path is the sandbox's default base.
  env["TELLWYN_BACKEND_URL"] = origin + "/io.karvo.tellwyn";
  auto app =
      Process::Spawn({.args = {"-socket", dir.Path("s"), "-identity", dir.Path("id")}, .env = env});
  ASSERT_THAT(app, IsOk());
  // The app must be listening before the test connects to its socket.
  ASSERT_TRUE((*app)->WaitForStderr("listening on", kWait)) << (*app)->Stderr();
  auto conn = UnixClient::Connect(dir.Path("s"));
  ASSERT_THAT(conn, IsOk());
  Session s(std::move(*conn));
  // Goes straight to the sandbox, past the app, to play the outside world: incoming texts, scripts
  // and the clock.
  httplib::Client admin(origin);

  Envelope agent =
      s.Call("tellwyn.create_agent",
             R"({"name":"Front desk","voiceMode":"hosted","systemPrompt":"You book tables."})");
  ASSERT_EQ(agent.type, "reply") << agent.error;
  // The calls below use this id literally, so the test stops here if it differs.
  ASSERT_EQ(member(agent.payload, "id"), "agent_000001");
  Envelope number =
      s.Call("tellwyn.buy_number", R"({"agentId":"agent_000001","country":"US","areaCode":"415"})");
  ASSERT_EQ(number.type, "reply") << number.error << (*app)->Stderr();
  // The sandbox picks the number, so it is read from the answer and used as the target of the
  // inbound text.
  std::string phone = member(number.payload, "phoneNumber");
  Envelope hook =
      s.Call("tellwyn.set_agent_webhook", R"({"agent_id":"agent_000001","url":"http://127.0.0.1:)" +
                                              std::to_string(rxPort) + R"(/hook"})");
  ASSERT_EQ(hook.type, "reply") << hook.error;
  // Kept for two checks: the signature of the webhook, and that the log does not show it.
  std::string secret = member(hook.payload, "secret");

  // An inbound text shows up on the number, and the agent's webhook hears it, signed.
  auto in =
      admin.Post("/_sandbox/inbound/sms",
                 R"({"to":")" + phone + R"(","from":"+14155550100","body":"Table for two at 8?"})",
                 "application/json");
  ASSERT_TRUE(in && in->status == 200) << (in ? in->body : "no answer");
  Envelope listed = s.Call("tellwyn.list_number_messages", R"({"number_id":"num_000001"})");
  ASSERT_EQ(listed.type, "reply") << listed.error;
  EXPECT_NE(listed.payload.find(R"("direction":"inbound")"), std::string::npos) << listed.payload;
  EXPECT_NE(listed.payload.find("Table for two at 8?"), std::string::npos);
  // Looks every 20 ms, for at most kWait, and returns a copy of the first request with this event.
  // The lock is released at the end of each pass, before the sleep, so the server can add requests
  // in between.
  auto waitFor = [&](const std::string& event) -> std::optional<httplib::Request> {
    for (auto until = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::lock_guard lock(mu);
      for (const auto& r : hooks) {
        if (r.get_header_value("X-Tellwyn-Event") == event) return r;
      }
    }
    return std::nullopt;
  };
  auto got = waitFor("message.received");
  ASSERT_TRUE(got);
  std::string ts = got->get_header_value("X-Tellwyn-Timestamp");
  // The signature is worked out again from the secret, the timestamp header and the body exactly
  // as received; a body parsed and written anew could differ in its bytes and fail.
  EXPECT_EQ(got->get_header_value("X-Tellwyn-Signature"), WebhookSignature(secret, ts, got->body));
  EXPECT_EQ(member(member(got->body, "data"), "body"), "Table for two at 8?");

  // A call runs queued -> ringing -> in-progress -> completed as the clock is advanced.
  ASSERT_EQ(admin
                .Post("/_sandbox/script",
                      R"({"number":"+14155550142","turns":["Hello?","Yes, 8 works."]})",
                      "application/json")
                ->status,
            200);
  Envelope call =
      s.Call("tellwyn.place_call", R"({"agentId":"agent_000001","toNumber":"+14155550142"})");
  ASSERT_EQ(call.type, "reply") << call.error;
  // The clock has not moved since the call was placed, so it is still in its first state.
  EXPECT_EQ(member(call.payload, "status"), "queued");
  std::string callId = member(call.payload, "id");
  // Four seconds take the call past ringing but not to its end; the further minute below lets it
  // finish.
  ASSERT_EQ(admin.Post("/_sandbox/advance?by=4s", "", "application/json")->status, 200);
  EXPECT_EQ(
      member(s.Call("tellwyn.get_call", R"({"call_id":")" + callId + R"("})").payload, "status"),
      "in-progress");
  ASSERT_EQ(admin.Post("/_sandbox/advance?by=1m", "", "application/json")->status, 200);
  Envelope done = s.Call("tellwyn.get_call", R"({"call_id":")" + callId + R"("})");
  EXPECT_EQ(member(done.payload, "status"), "completed") << done.payload;
  EXPECT_NE(member(done.payload, "transcripts").find("Yes, 8 works."), std::string::npos)
      << done.payload;
  // Any one status event is enough here; their number and order are not checked.
  EXPECT_TRUE(waitFor("call.status"));

  // What the agent must handle arrives as the app's error texts and call states.
  Envelope busy =
      s.Call("tellwyn.place_call", R"({"agentId":"agent_000001","toNumber":"+15555550001"})");
  ASSERT_EQ(busy.type, "reply") << busy.error;
  admin.Post("/_sandbox/advance?by=10s", "", "application/json");
  EXPECT_EQ(
      member(s.Call("tellwyn.get_call", R"({"call_id":")" + member(busy.payload, "id") + R"("})")
                 .payload,
             "status"),
      "busy");
  // The id sandbox:503 makes the sandbox answer this request with a 503, without a fault being set
  // first.
  Envelope unavailable = s.Call("tellwyn.get_agent", R"({"agent_id":"sandbox:503"})");
  EXPECT_EQ(unavailable.type, "err");
  // The raw string needs the delimiter x because the text itself holds a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(
      unavailable.error,
      R"x(backend: GET /io.karvo.tellwyn/v1/agents/sandbox:503 -> 503: {"error":"service unavailable (sandbox fault)"})x");
  Envelope notE164 = s.Call("tellwyn.send_message",
                            R"({"agent_id":"agent_000001","to_number":"hello world","body":"x"})");
  EXPECT_EQ(notE164.type, "err");
  // The status shows that the refusal came from the sandbox and was passed on by the app.
  EXPECT_NE(notE164.error.find("-> 400: "), std::string::npos) << notE164.error;
  EXPECT_NE(notE164.error.find("must be an E.164 number"), std::string::npos) << notE164.error;

  auto state = admin.Get("/_sandbox/state");
  ASSERT_TRUE(state && state->status == 200);
  // The state answer carries the secret in full, which gives the log check further down something
  // to find if the masking fails.
  EXPECT_NE(state->body.find(secret), std::string::npos);

  (*app)->Signal(SIGTERM);
  sbx->Signal(SIGTERM);
  // Waits for the exit before reading standard error, so that the whole log is there.
  auto st = sbx->WaitExit(kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << sbx->Stderr();
  // The request log shows the raw path, the status and the answer.
  EXPECT_NE(sbx->Stderr().find("GET /io.karvo.tellwyn/v1/agents/sandbox:503 503 "),
            std::string::npos)
      << sbx->Stderr();
  // But not the webhook's secret, neither from set_agent_webhook's answer nor from the state.
  EXPECT_EQ(sbx->Stderr().find(secret.substr(6)), std::string::npos) << sbx->Stderr();
  // The search above skips the first 6 characters, the prefix whsec_, because the masked form
  // still shows it.
  EXPECT_NE(sbx->Stderr().find(R"("secret":"whsec_***")"), std::string::npos) << sbx->Stderr();
  // A sandbox on loopback has nothing to warn about at start.
  EXPECT_EQ(sbx->Stderr().find("warning"), std::string::npos) << sbx->Stderr();
  // stop makes listen_after_bind return; joining before that would wait without end.
  rx.stop();
  rxThread.join();
}

TEST(EndToEnd, StateIsKeptAcrossARestartAndADamagedFileIsRefused) {
  TempDir dir;
  std::string state = dir.Path("state.json");
  std::string origin;
  {
    // The first run takes a seed that holds a number to recognise later.
    auto sbx = startSandbox({"-state", state, "-quiet"}, origin);
    ASSERT_TRUE(sbx);
    httplib::Client admin(origin);
    auto seeded = admin.Post("/_sandbox/seed",
                             R"({"version":1,"accounts":{},"imessageCapable":["+14155550177"]})",
                             "application/json");
    ASSERT_TRUE(seeded && seeded->status == 200) << (seeded ? seeded->body : "");
    sbx->Signal(SIGTERM);
    // The first sandbox must be gone before the second reads the same file.
    ASSERT_TRUE(sbx->WaitExit(kWait));
  }
  {
    auto sbx = startSandbox({"-state", state, "-quiet"}, origin);
    ASSERT_TRUE(sbx);
    auto got = httplib::Client(origin).Get("/_sandbox/state");
    ASSERT_TRUE(got);
    // The second run was given no seed, so the number can have come from the file alone.
    EXPECT_NE(got->body.find("+14155550177"), std::string::npos) << got->body;
    sbx->Signal(SIGTERM);
    ASSERT_TRUE(sbx->WaitExit(kWait));
  }
  { std::ofstream(state, std::ios::trunc) << "{\"version\":1,"; }
  // Spawned directly, since startSandbox expects a sandbox that gets as far as listening and this
  // one must exit. The file now holds JSON that breaks off after its first member.
  auto p = Process::Spawn({.binary = TELLWYN_SANDBOX_BINARY,
                           .args = {"-listen", "127.0.0.1:0", "-state", state},
                           .env = pathEnv()});
  ASSERT_TRUE(p);
  auto st = (*p)->WaitExit(kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_NE((*p)->Stderr().find("state file " + state + " is damaged"), std::string::npos)
      << (*p)->Stderr();
  // The file must be left exactly as it was, so that a person can still repair it; starting over
  // with an empty state would lose it.
  std::ifstream in(state);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"version\":1,");
}

// Clients that keep a connection open between requests (every HTTP/1.1 client does) do not hold
// up a stop: it once waited out their keep-alive time, 5 s. One second is far above what a stop
// takes and far below that wait.
TEST(EndToEnd, AStopDoesNotWaitForIdleClients) {
  std::string origin;
  auto sbx = startSandbox({"-quiet"}, origin);
  ASSERT_TRUE(sbx);
  httplib::Client kept(origin);
  // Keeps the connection open after the answer. The client lives until the end of the test, so its
  // idle connection is still there when the signal comes.
  kept.set_keep_alive(true);
  auto got = kept.Get("/_sandbox/health");
  ASSERT_TRUE(got && got->status == 200);
  sbx->Signal(SIGTERM);
  auto st = sbx->WaitExit(std::chrono::seconds(1));
  ASSERT_TRUE(st) << "the sandbox did not stop within a second of SIGTERM";
  EXPECT_EQ(st->code, 0);
}

TEST(EndToEnd, ASecondSandboxOnTheSamePortExits1) {
  std::string origin;
  auto first = startSandbox({"-quiet"}, origin);
  ASSERT_TRUE(first);
  std::string port = origin.substr(origin.rfind(':') + 1);
  // Started without startSandbox, whose own -listen asks for port 0 and which waits for a line
  // that cannot come here.
  auto second = Process::Spawn({.binary = TELLWYN_SANDBOX_BINARY,
                                .args = {"-listen", "127.0.0.1:" + port},
                                .env = pathEnv()});
  ASSERT_TRUE(second);
  auto st = (*second)->WaitExit(kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  // Compares the whole of standard error, so an added line fails the test as much as a changed
  // one.
  EXPECT_EQ((*second)->Stderr(),
            "tellwyn-sandbox: cannot listen on 127.0.0.1:" + port +
                ": address already in use (is another tellwyn-sandbox running there?)\n");
  // The first one still answers.
  auto res = httplib::Client(origin).Get("/_sandbox/magic");
  EXPECT_TRUE(res && res->status == 200);
}

// The admin command says application/json on whatever changes the sandbox, body or none, and
// names the address it connects to.
TEST(EndToEnd, TheAdminCommandPassesTheSandboxsChecks) {
  std::string origin;
  auto sbx = startSandbox({"-quiet"}, origin);
  ASSERT_TRUE(sbx);
  // Run in this order against one sandbox, so the fault is set before it is cleared. advance,
  // clear-faults and reset send no document of their own, yet change the sandbox.
  const std::vector<std::vector<std::string>> commands = {
      {"fault", R"({"method":"tellwyn.usage","status":503})"},
      {"clear-faults"},
      {"advance", "30s"},
      {"inbound-sms", R"({"to":"+14155552000","from":"+14155550100","body":"hi"})"},
      {"reset"},
      {"state"},
  };
  for (const auto& cmd : commands) {
    SCOPED_TRACE(cmd[0]);
    std::vector<std::string> args = {"admin", "-url", origin};
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto p = Process::Spawn({.binary = TELLWYN_SANDBOX_BINARY, .args = args, .env = pathEnv()});
    ASSERT_THAT(p, IsOk());
    auto st = (*p)->WaitExit(kWait);
    ASSERT_TRUE(st);
    // inbound-sms reaches the sandbox and is refused for want of an account with that number.
    EXPECT_EQ(st->code, cmd[0] == "inbound-sms" ? 1 : 0) << (*p)->Stderr();
    // An exit status of 1 does not say why. These two checks make sure that the refusal of
    // inbound-sms is not about the content type or the address.
    EXPECT_EQ((*p)->Stderr().find("Content-Type"), std::string::npos) << (*p)->Stderr();
    EXPECT_EQ((*p)->Stderr().find("misdirected"), std::string::npos) << (*p)->Stderr();
  }
}

// The command line as Go's flag package reads it: text options sorted in the listing, then the
// switches and the admin command; complaints and the listing on standard error.
TEST(EndToEnd, OptionsListingComplaintsAndExitStatuses) {
  // The exact listing, tabs and line ends included. A new option has to be added here in its
  // sorted place.
  const std::string usage =
      "Usage of tellwyn-sandbox:\n"
      "  -base string\n    \tpath in front of every route (default /io.karvo.tellwyn)\n"
      "  -budget string\n    \tstarting budget of each new account, in dollars (default 5.00)\n"
      "  -clock string\n    \tfix the sandbox clock at this time (2026-01-02T03:04:05Z or Unix "
      "seconds); it then moves only when advanced\n"
      "  -listen string\n    \tHOST:PORT to serve on; port 0 picks a free one (default "
      "127.0.0.1:8787)\n"
      "  -state string\n    \tFILE that keeps the state across restarts (written after every "
      "change)\n"
      "  -quiet\n    \tno request log\n"
      "  -allow-remote-webhooks\n    \tpost webhooks to other hosts than this one\n"
      "  -version\n    \tprint the version and exit\n"
      "  admin [-url URL] COMMAND ...\n    \ttalk to a running sandbox (admin -h)\n";
  // The rows show how arguments are taken. In "-version false" the word false is not the switch's
  // value, so the version is printed. In "-budget -1 -version" the -1 is the budget although it
  // starts with a dash. "-version=0" turns the switch off, so the stray argument is reached and
  // refused.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error
    bool printsVersion = false;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + usage},
      {{"-listen"}, 2, "flag needs an argument: -listen\n" + usage},
      {{"-quiet=maybe"}, 2, "invalid boolean value \"maybe\" for -quiet: parse error\n" + usage},
      {{"---quiet"}, 2, "bad flag syntax: ---quiet\n" + usage},
      {{"-quiet", "-allow-remote-webhooks", "-version"}, 0, "", true},
      {{"--quiet=false", "-version=1"}, 0, "", true},
      // A switch takes no separate value: what follows it ends the options.
      {{"-quiet", "-version=0", "extra"}, 2, "tellwyn-sandbox: unexpected argument extra\n"},
      {{"-version", "false"}, 0, "", true},
      {{"-budget", "-1", "-version"}, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto p = Process::Spawn({.binary = TELLWYN_SANDBOX_BINARY, .args = c.args, .env = pathEnv()});
    ASSERT_THAT(p, IsOk());
    auto st = (*p)->WaitExit(kWait);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code);
    // An empty expectation counts too: printing the version must leave standard error empty.
    EXPECT_EQ((*p)->Stderr(), c.err);
    // Checked for all rows, so a complaint must not print the version on standard output either.
    EXPECT_EQ((*p)->Stdout().starts_with("tellwyn-sandbox "), c.printsVersion) << (*p)->Stdout();
  }
}

// A sandbox bound beyond loopback says so once at start, and serves. It runs in a network
// namespace of its own, so that it is reachable from nowhere.
TEST(EndToEnd, AListenerBeyondLoopbackWarnsAtStart) {
  // Tries the namespaces out first. The status is not 0 when unshare is not installed or the
  // system does not allow them, and the test is then skipped and not failed.
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs unshare -rn (unprivileged user and network namespaces)";
  }
  // Without --fork, unshare replaces itself with the sandbox, so the signal and the exit status
  // below are the sandbox's own.
  auto p =
      Process::Spawn({.binary = "/usr/bin/unshare",
                      .args = {"-rn", TELLWYN_SANDBOX_BINARY, "-listen", "0.0.0.0:0", "-quiet"},
                      .env = pathEnv()});
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE((*p)->WaitForStderr("warning", kWait)) << (*p)->Stderr();
  std::vector<std::string> warnings;
  for (const std::string& line : (*p)->StderrLines()) {
    if (line.find("warning") != std::string::npos) warnings.push_back(line);
  }
  // Exactly one line, so a warning repeated or split over lines fails.
  ASSERT_EQ(warnings.size(), 1u) << (*p)->Stderr();
  // Compared up to the colon, because the port is picked at start.
  EXPECT_TRUE(warnings[0].starts_with("tellwyn-sandbox: warning: 0.0.0.0:"));
  EXPECT_NE(warnings[0].find("is not a loopback address: anyone who can reach it can read, seed "
                             "and reset this sandbox through /_sandbox/"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE((*p)->Stderr().find("listening on http://0.0.0.0:"), std::string::npos);
  (*p)->Signal(SIGTERM);
  auto st = (*p)->WaitExit(kWait);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << (*p)->Stderr();
}

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// More generous than a healthy answer needs, so a slow machine does not fail the tests, yet a
// sandbox that hangs does.
constexpr std::chrono::seconds kAnswerWait{10};

// Each hostile request meets a sandbox of its own, which must answer it, answer the next caller,
// and not have kept the body: chunked, it is held to the limit; announced, it is never read.
TEST(EndToEnd, HostileRequestsAreRefusedWithoutTakingTheSandboxDown) {
  // The head of a seed request without its closing blank line: each case adds its own length or
  // encoding header and then ends the head. Host and Content-Type are proper, so the refusal is
  // about the body.
  const std::string seed =
      "POST /_sandbox/seed HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    // Sends the request over a raw connection and reads the answer, since an ordinary HTTP client
    // would not send requests like these.
    std::function<testing::RawAnswer(testing::RawConn&)> send;
    int status;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"a document a million levels deep",
       [&](testing::RawConn& c) {
         // The expected answer is 400 for the depth and not 413 for the size, so this document has
         // to stay within the body limit of 4194304 bytes.
         std::string doc = testing::Nested(1000000);
         c.Send(seed + fmt::format("Content-Length: {}\r\n\r\n", doc.size()) + doc);
         return c.Read(kAnswerWait);
       },
       400, "nested deeper than 1024 levels"},
      {"256 MiB announced",
       [&](testing::RawConn& c) {
         // Announces 256 MiB and sends none of it. An answer can come only if the sandbox decides
         // by the header and does not wait for the body.
         c.Send(seed + "Content-Length: 268435456\r\n\r\n");
         return c.Read(kAnswerWait);
       },
       413, "request body of 268435456 bytes is larger than 4194304 bytes"},
      {"chunks that do not end",
       [&](testing::RawConn& c) {
         c.Send(seed + "Transfer-Encoding: chunked\r\n\r\n");
         // Chunk sizes are hexadecimal: 100000 is 1048576 bytes, the same as 1 << 20, so each
         // chunk is 1 MiB.
         const std::string mib = "100000\r\n" + std::string(std::size_t{1} << 20, 'x') + "\r\n";
         // Stops as soon as an answer is there or sending fails, and after 128 MiB at the latest.
         // The limit of 4 MiB is passed with the fifth chunk. The closing chunk of size 0 is left
         // out, so the sandbox cannot wait for the end.
         for (int i = 0; i < 128 && !c.Readable() && c.Send(mib); ++i) {
         }
         return c.Read(kAnswerWait);
       },
       413, "request body larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string origin;
    auto sbx = startSandbox({"-quiet"}, origin);
    ASSERT_TRUE(sbx);
    // Peak memory and not current memory, so a body that was held for a moment and then freed
    // still shows.
    const std::size_t peakBefore = ::tellwyn::testing::PeakResidentBytes(sbx->pid()).value_or(0);
    testing::RawConn conn(portOf(origin));
    testing::RawAnswer a = c.send(conn);
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    EXPECT_NE(member(a.body, "error").find(c.wantError), std::string::npos) << a.body;
    // Asked while the first connection is still open, so one bad request must not keep others from
    // being served.
    auto next = httplib::Client(origin).Get("/_sandbox/magic");
    EXPECT_TRUE(next && next->status == 200) << sbx->Stderr();
    const std::size_t peakAfter = ::tellwyn::testing::PeakResidentBytes(sbx->pid()).value_or(0);
    // The allowance of 48 MiB leaves room for normal work and for the nested document, but lies
    // far below the 256 MiB announced and the up to 128 MiB sent in chunks.
    EXPECT_LT(peakAfter, peakBefore + (std::size_t{48} << 20))
        << "peak resident memory went from " << peakBefore << " to " << peakAfter << " bytes";
  }
}

TEST(EndToEnd, AThousandIdleConnectionsLeaveRoomForANewCaller) {
  constexpr rlim_t kIdle = 1000;
  // This test holds a descriptor per connection too.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // 1000 connections and 200 descriptors to spare for all else that the test has open, so 1200 in
  // total.
  if (rl.rlim_cur < kIdle + 200) {
    // Raises the soft limit as far as the hard limit allows. This comes before the sandbox is
    // started, because a child process begins with its parent's limits.
    rl.rlim_cur = std::min(rl.rlim_max, kIdle + 200);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  // The limit has been read back by now, so a raise that fell short leads to a skip.
  if (rl.rlim_cur < kIdle + 200) GTEST_SKIP() << "needs " << kIdle + 200 << " descriptors";
  std::string origin;
  auto sbx = startSandbox({"-quiet"}, origin);
  ASSERT_TRUE(sbx);
  // Holding them in a vector keeps all the connections open until the test ends; they send
  // nothing.
  std::vector<testing::RawConn> idle;
  for (rlim_t i = 0; i < kIdle; ++i) idle.emplace_back(portOf(origin));
  httplib::Client cli(origin);
  // Without limits of its own, a caller that gets no turn would be judged by the client's
  // defaults.
  cli.set_connection_timeout(kAnswerWait);
  cli.set_read_timeout(kAnswerWait);
  auto res = cli.Get("/_sandbox/magic");
  // Prints the client's error, which tells a refused connection from a timeout.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace tellwyn::sandbox
