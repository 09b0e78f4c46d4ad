#include "call.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ipc/server.hpp"
#include "json/json.hpp"

namespace tellwyn::tools {
namespace {

using namespace std::chrono_literals;

// FakeApp serves a dispatcher on a Unix socket in a temporary directory, one connection at a
// time, and keeps every request it was handed.
class FakeApp {
 public:
  explicit FakeApp(ipc::Dispatcher d) : d_(std::move(d)) {
    char tmpl[] = "/tmp/tellwyn-call-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/app.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeApp() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      (void)ipc::Serve(base::Context{}, fd, d_);
      ::close(fd);
    }
  }

  ipc::Dispatcher d_;
  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

struct CallRun {
  int status;
  std::string out, err;
};

CallRun call(std::vector<std::string> args, std::string stdinText = "") {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  int status = RunCall(args, in, out, err);
  return {status, out.str(), err.str()};
}

// Recorder is a dispatcher whose one method answers `reply` and keeps the request it saw.
struct Recorder {
  std::mutex mu;
  std::vector<ipc::Envelope> seen;
  ipc::Dispatcher Dispatcher(std::string method, ipc::Answer reply) {
    ipc::Dispatcher d = ipc::NewDispatcher();
    d.Register(method, [this, reply](const base::Context&, const ipc::Envelope& req) {
      std::lock_guard lock(mu);
      seen.push_back(req);
      return reply;
    });
    return d;
  }
};

TEST(CallTest, PrintsReplyIndentedOrRawAndSendsThePayloadAsGiven) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string method;   // as typed
    std::string payload;  // argument, "-" for stdin
    std::string stdinText;
    std::string wantPayload;
    std::string wantOut;
  };
  const std::string reply = R"({"id":"agent_1","numbers":[],"tags":{"a":1}})";
  const std::string indented =
      "{\n  \"id\": \"agent_1\",\n  \"numbers\": [],\n  \"tags\": {\n    \"a\": 1\n  }\n}\n";
  const std::vector<Case> cases = {
      {"short name, indented",
       {},
       "get_agent",
       R"({"agent_id": "a1"})",
       "",
       R"({"agent_id": "a1"})",
       indented},
      {"full name, raw", {"-raw"}, "tellwyn.get_agent", "{}", "", "{}", reply + "\n"},
      {"payload from stdin",
       {"--raw=true"},
       "get_agent",
       "-",
       " {\"agent_id\":\"a2\"}\n",
       " {\"agent_id\":\"a2\"}\n",
       reply + "\n"},
      {"no payload", {"-timeout=30s"}, "get_agent", "", "", "", indented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    FakeApp app(rec.Dispatcher("tellwyn.get_agent", {reply, std::nullopt}));
    std::vector<std::string> args = {"-socket", app.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(c.method);
    if (!c.payload.empty()) args.push_back(c.payload);
    CallRun r = call(args, c.stdinText);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(r.err, "");
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Type, "req");
    EXPECT_EQ(rec.seen[0].ReqID, "1");
    EXPECT_EQ(rec.seen[0].Method, "tellwyn.get_agent");
    // The frame carries the payload compacted; compare against the compact form.
    auto want = c.wantPayload.empty() ? std::string() : *json::Compact(c.wantPayload);
    EXPECT_EQ(rec.seen[0].Payload, want);
  }
}

TEST(CallTest, ErrorAnswerGoesToStderrWithStatus1) {
  Recorder rec;
  FakeApp app(rec.Dispatcher(
      "tellwyn.buy_number",
      {"", base::MakeError("backend: POST /v1/numbers -> 402: insufficient budget")}));
  CallRun r = call({"-socket", app.path(), "buy_number", "{}"});
  EXPECT_EQ(r.status, kExitAppError);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "backend: POST /v1/numbers -> 402: insufficient budget\n");

  CallRun missing = call({"-socket", app.path(), "no_such_method"});
  EXPECT_EQ(missing.status, kExitAppError);
  EXPECT_EQ(missing.err, "method not found: tellwyn.no_such_method\n");
}

TEST(CallTest, InvalidPayloadIsRefusedBeforeConnecting) {
  Recorder rec;
  FakeApp app(rec.Dispatcher("tellwyn.usage", {"{}", std::nullopt}));
  for (std::string payload : {"{\"a\":", "{a:1}", "", "1 2"}) {
    SCOPED_TRACE(payload);
    CallRun r = call({"-socket", app.path(), "usage", "-"}, payload);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_NE(r.err.find("the payload is not valid JSON"), std::string::npos) << r.err;
  }
  EXPECT_EQ(app.connections(), 0);
}

TEST(CallTest, ConnectionAndProtocolFailuresExit2) {
  CallRun noApp = call({"-socket", "/nonexistent-dir/app.sock", "usage"});
  EXPECT_EQ(noApp.status, kExitFailure);
  EXPECT_NE(noApp.err.find("connect /nonexistent-dir/app.sock"), std::string::npos) << noApp.err;

  // An app that never answers: the timeout ends the wait, not the test runner.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ipc::Dispatcher d = ipc::NewDispatcher();
  d.Register("tellwyn.usage", [&](const base::Context&, const ipc::Envelope&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return ipc::Answer{"{}", std::nullopt};
  });
  FakeApp app(std::move(d));
  CallRun slow = call({"-socket", app.path(), "-timeout", "200ms", "usage"});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.status, kExitFailure);
  EXPECT_NE(slow.err.find("no answer from tellwyn.usage within 200ms"), std::string::npos)
      << slow.err;
}

TEST(CallTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"usage"}, "-socket is required"},
      {{"-socket", "s"}, "no METHOD given"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"-x", "usage"}, "flag provided but not defined: -x"},
      {{"---socket", "s", "usage"}, "bad flag syntax: ---socket"},
      {{"-socket", "s", "-timeout", "70", "usage"}, "invalid value \"70\" for -timeout"},
      {{"-socket", "s", "usage", "{}", "extra"}, "too many arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CallRun r = call(c.args);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_TRUE(r.err.starts_with("tellwyn-call: " + c.want)) << r.err;
    EXPECT_NE(r.err.find("Usage: tellwyn-call"), std::string::npos);
  }
  CallRun help = call({"-h"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_TRUE(help.out.starts_with("Usage: tellwyn-call")) << help.out;
}

TEST(CallTest, ParseDuration) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : std::vector<Case>{{"70s", 70s},
                                         {"500ms", 500ms},
                                         {"1m30s", 90s},
                                         {"1.5s", 1500ms},
                                         {"2h", 2h},
                                         {"0", 0s}}) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().text;
    EXPECT_EQ(*d, c.want);
  }
  for (std::string bad : {"", "70", "s", "1x", "-1s", "1s2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).has_value());
  }
}

}  // namespace
}  // namespace tellwyn::tools
