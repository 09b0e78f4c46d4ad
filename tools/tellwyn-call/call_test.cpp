/*
 * Tests RunCall from the inside: call() runs the whole program in this process on string streams
 * and returns its status and output. On the other end, FakeApp serves a dispatcher on a real Unix
 * socket from its own thread, with Recorder keeping the requests it saw or SlowApp holding an
 * answer back. Handlers point into Recorder and SlowApp, so a test declares those before its
 * FakeApp, which is then destroyed first. When TELLWYN_APP_PATH is defined, one more test starts
 * the real app through -spawn.
 */
#include "call.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/version.hpp"
#include "ipc/frame.hpp"
#include "ipc/server.hpp"
#include "json/json.hpp"
#include "testing/fd.hpp"
#include "testing/temp_dir.hpp"

namespace tellwyn::tools {
namespace {

using namespace std::chrono_literals;

// FakeApp serves a dispatcher on a Unix socket in a temporary directory, one connection at a
// time, and keeps every request it was handed.
class FakeApp {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // has returned; connections wait in the backlog until the loop accepts them.
  explicit FakeApp(ipc::Dispatcher d) : d_(std::move(d)) {
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.Get(), 8), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeApp() {
    // The flag has to be set before the join, or the loop would not end. A connection being served
    // is finished first, so a handler that still waits holds the destructor up: tests with a
    // SlowApp that waits to be released call Release before this runs.
    stop_ = true;
    thread_.join();
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd pfd{listener_.Get(), POLLIN, 0};
      // The 50 ms limit is what lets the loop notice stop_ when nobody connects. A timeout and a
      // failed poll both go round again.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      ::tellwyn::testing::Fd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.Ok()) continue;
      // Counted before serving, so a client that has had an answer is already in the count.
      ++connections_;
      (void)ipc::Serve(base::Context{}, fd.Get(), d_);
    }
  }

  // Declared ahead of the thread, which uses it by reference through this object until the
  // destructor has joined.
  ipc::Dispatcher d_;
  ::tellwyn::testing::TempDir dir_;
  // Initialized from dir_, which therefore must stay declared above it.
  std::string path_ = dir_.Path("app.sock");
  ::tellwyn::testing::Fd listener_;
  std::atomic<bool> stop_{false};
  // Atomic because the loop's thread writes it while the test's thread reads it.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// What one run left behind: its exit status and everything it wrote to the two output streams.
struct CallRun {
  int status;
  std::string out, err;
};

// The defaults describe a plain run: empty standard input, no TELLWYN_SOCKET and a standard error
// that is not a terminal.
struct RunOptions {
  std::string stdinText;
  std::string envSocket;
  bool terminal = false;
};

// Runs the program without a new process. The socket variable comes from o and not from the real
// environment, so a TELLWYN_SOCKET set on the machine cannot change a result.
CallRun call(std::vector<std::string> args, RunOptions o = {}) {
  std::istringstream in(o.stdinText);
  std::ostringstream out, err;
  Streams io{in, out, err, o.terminal};
  int status = RunCall(args, io, Environment{o.envSocket});
  return {status, out.str(), err.str()};
}

// Recorder is a dispatcher whose methods answer from a table and keep the requests they saw.
struct Recorder {
  // Guards seen, which handlers fill on FakeApp's thread while the test reads it from its own.
  std::mutex mu;
  std::vector<ipc::Envelope> seen;
  ipc::Dispatcher Dispatcher(std::vector<std::pair<std::string, ipc::Answer>> methods) {
    ipc::Dispatcher d = ipc::NewDispatcher();
    for (auto& [method, reply] : methods) {
      // The handler holds a pointer to this Recorder and its own copy of the reply, so the table
      // may go away but the Recorder must outlive the dispatcher's use.
      d.Register(method, [this, reply](const base::Context&, const ipc::Envelope& req) {
        std::lock_guard lock(mu);
        seen.push_back(req);
        return reply;
      });
    }
    return d;
  }
  ipc::Dispatcher Dispatcher(std::string method, ipc::Answer reply) {
    return Dispatcher({{std::move(method), std::move(reply)}});
  }
};

// Runs each way of writing a payload through the program and checks both ends: what the app
// received and what was printed. The options stand before, after and between the arguments, with
// one or two dashes and with = or a space before the value.
TEST(CallTest, SendsThePayloadOfEveryArgumentFormWithOptionsAnywhere) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the socket
    std::string stdinText;
    std::string wantPayload;  // as the app receives it
    std::string wantOut;
  };
  const std::string reply = R"({"id":"agent_1","numbers":[],"tags":{"a":1}})";
  // The human view of reply: two spaces per level, with the empty array kept on one line.
  const std::string indented =
      "{\n  \"id\": \"agent_1\",\n  \"numbers\": [],\n  \"tags\": {\n    \"a\": 1\n  }\n}\n";
  const std::vector<Case> cases = {
      {"short name, JSON payload, indented",
       {"get_agent", R"({"agent_id": "a1"})"},
       "",
       R"({"agent_id": "a1"})",
       indented},
      {"full name, raw", {"-raw", "tellwyn.get_agent", "{}"}, "", "{}", reply + "\n"},
      {"tool name", {"tellwyn_get_agent"}, "", "", indented},
      {"payload from stdin",
       {"--raw=true", "get_agent", "-"},
       " {\"agent_id\":\"a2\"}\n",
       " {\"agent_id\":\"a2\"}\n",
       reply + "\n"},
      {"no payload", {"-timeout=30s", "get_agent"}, "", "", indented},
      {"key=value and key:=json",
       {"get_agent", "agent_id=a1", "limit:=5", "on:=true"},
       "",
       R"({"agent_id":"a1","limit":5,"on":true})",
       indented},
      {"options after the method and between arguments",
       {"get_agent", "agent_id=a1", "-raw", "x=y", "--timeout", "5s"},
       "",
       R"({"agent_id":"a1","x":"y"})",
       reply + "\n"},
      {"after --, a dash argument is a value",
       {"get_agent", "--", "-"},
       "{\"k\":1}",
       R"({"k":1})",
       indented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // A new Recorder and app per case, so that exactly one recorded request is expected below.
    FakeApp app(rec.Dispatcher("tellwyn.get_agent", {reply, std::nullopt}));
    std::vector<std::string> args = {"-socket", app.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CallRun r = call(args, {.stdinText = c.stdinText});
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

// The variable alone is enough for a call. With both given, the flag must win: the run fails on
// the flag's path although the variable names a working socket.
TEST(CallTest, SocketFromTheEnvironmentUnlessGiven) {
  Recorder rec;
  FakeApp app(rec.Dispatcher("tellwyn.usage", {"{}", std::nullopt}));
  EXPECT_EQ(call({"usage"}, {.envSocket = app.path()}).status, kExitOk);
  CallRun flagWins = call({"usage", "-socket", "/nonexistent/s"}, {.envSocket = app.path()});
  EXPECT_EQ(flagWins.status, kExitFailure);
  EXPECT_NE(flagWins.err.find("connect /nonexistent/s"), std::string::npos) << flagWins.err;
}

TEST(CallTest, HumanViewShowsTextRawViewKeepsTheAppsBytes) {
  const std::string reply = R"({"html":"<b>café</b> & \u00e9"})";
  Recorder rec;
  FakeApp app(rec.Dispatcher("tellwyn.usage", {reply, std::nullopt}));
  CallRun human = call({"-socket", app.path(), "usage"});
  EXPECT_EQ(human.out, "{\n  \"html\": \"<b>café</b> & é\"\n}\n");
  CallRun raw = call({"-socket", app.path(), "usage", "-raw"});
  // What the app wrote on the wire: its writer escapes <, > and & and keeps other escapes.
  EXPECT_EQ(raw.out, "{\"html\":\"\\u003cb\\u003ecafé\\u003c/b\\u003e \\u0026 \\u00e9\"}\n");
}

// Maps each kind of failure to its status and its two printed forms. A text with "-> 402" or "->
// 404" gives 4, "-> 502" or "-> 500" gives 5, and one without a broker status gives 1. A bad
// argument, a missing socket and an unknown flag give 2.
TEST(CallTest, ExitStatusSaysWhatFailed) {
  Recorder rec;
  FakeApp app(rec.Dispatcher({
      {"tellwyn.buy_number",
       {"",
        base::MakeError("backend: POST /io.karvo.tellwyn/v1/numbers -> 402: insufficient budget")}},
      {"tellwyn.get_agent",
       {"", base::MakeError("backend: GET /io.karvo.tellwyn/v1/agents/x -> 404: not found")}},
      {"tellwyn.usage", {"", base::MakeError("backend: GET /io.karvo.tellwyn/v1/usage -> 502: ")}},
      // A broker body that would retitle the terminal and overwrite the line.
      {"tellwyn.list_agents",
       {"", base::MakeError("backend: GET /io.karvo.tellwyn/v1/agents -> 500: \x1b]0;owned\x07"
                            "\rall good")}},
      {"tellwyn.list_calls",
       {"", base::MakeError("backend: GET /io.karvo.tellwyn/v1/calls: context deadline exceeded")}},
      {"tellwyn.help", {"{}", std::nullopt}},
  }));
  // An empty err in a failing case means that the usage text follows the complaint, so the start
  // of the output is compared and not the whole.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;      // text form
    std::string jsonErr;  // with -json-errors
  };
  const std::vector<Case> cases = {
      {{"help"}, kExitOk, "", ""},
      {{"buy_number", "country=US"},
       kExitBroker4xx,
       "backend: POST /io.karvo.tellwyn/v1/numbers -> 402: insufficient budget\n",
       R"({"error":"backend: POST /io.karvo.tellwyn/v1/numbers -\u003e 402: insufficient budget","exit":4,"http_status":402})"
       "\n"},
      {{"get_agent", "agent_id=x"},
       kExitBroker4xx,
       "backend: GET /io.karvo.tellwyn/v1/agents/x -> 404: not found\n",
       R"({"error":"backend: GET /io.karvo.tellwyn/v1/agents/x -\u003e 404: not found","exit":4,"http_status":404})"
       "\n"},
      {{"usage"},
       kExitBroker5xx,
       "backend: GET /io.karvo.tellwyn/v1/usage -> 502: \n",
       R"({"error":"backend: GET /io.karvo.tellwyn/v1/usage -\u003e 502: ","exit":5,"http_status":502})"
       "\n"},
      {{"list_agents"},
       kExitBroker5xx,
       "backend: GET /io.karvo.tellwyn/v1/agents -> 500: \\x1b]0;owned\\x07\\x0dall good\n",
       R"({"error":"backend: GET /io.karvo.tellwyn/v1/agents -\u003e 500: \u001b]0;owned\u0007\rall good","exit":5,"http_status":500})"
       "\n"},
      {{"list_calls"},
       kExitAppError,
       "backend: GET /io.karvo.tellwyn/v1/calls: context deadline exceeded\n",
       R"({"error":"backend: GET /io.karvo.tellwyn/v1/calls: context deadline exceeded","exit":1})"
       "\n"},
      {{"get_agnet"},
       kExitAppError,
       "method not found: tellwyn.get_agnet\ntellwyn-call: did you mean tellwyn.get_agent?\n",
       R"({"error":"method not found: tellwyn.get_agnet","exit":1})"
       "\n"},
      {{"usage", "limit:=x"},
       kExitFailure,
       "tellwyn-call: the value of limit:= is not valid JSON: invalid character 'x' looking for "
       "beginning of value (use limit=... for a text)\n",
       R"j({"error":"the value of limit:= is not valid JSON: invalid character 'x' looking for beginning of value (use limit=... for a text)","exit":2})j"
       "\n"},
      {{"usage", "-socket", "/nonexistent-dir/app.sock"},
       kExitFailure,
       "tellwyn-call: connect /nonexistent-dir/app.sock: no such file or directory (is "
       "tellwyn-app running with this -socket?)\n",
       R"j({"error":"connect /nonexistent-dir/app.sock: no such file or directory (is tellwyn-app running with this -socket?)","exit":2})j"
       "\n"},
      {{"usage", "-nope"},
       kExitFailure,
       "",  // the usage text follows the complaint
       R"({"error":"flag provided but not defined: -nope","exit":2})"
       "\n"},
  };
  for (const Case& c : cases) {
    // Runs every case in both styles against the one app; the status must not depend on the style.
    for (bool asJSON : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + (asJSON ? " -json-errors" : ""));
      std::vector<std::string> args = {"-socket", app.path()};
      if (asJSON) args.push_back("-json-errors");
      args.insert(args.end(), c.args.begin(), c.args.end());
      CallRun r = call(args);
      EXPECT_EQ(r.status, c.status);
      if (asJSON) {
        // An exact comparison, which also shows that nothing else, such as the usage text or a
        // suggestion, is printed beside the JSON line.
        EXPECT_EQ(r.err, c.jsonErr);
      } else if (c.err.empty() && c.status != kExitOk) {
        EXPECT_TRUE(
            r.err.starts_with("tellwyn-call: flag provided but not defined: -nope\n\nUsage:"))
            << r.err;
      } else {
        EXPECT_EQ(r.err, c.err);
      }
      // A failed call leaves standard output empty, so a script reading it cannot take an error
      // for an answer.
      if (c.status != kExitOk) {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

TEST(CallTest, InvalidPayloadIsRefusedBeforeConnecting) {
  Recorder rec;
  FakeApp app(rec.Dispatcher("tellwyn.usage", {"{}", std::nullopt}));
  // An unfinished object, a key without quotes, no input at all, and two values in a row. With "-"
  // an empty input is an error, unlike giving no ARGUMENT, which sends no payload.
  for (std::string payload : {"{\"a\":", "{a:1}", "", "1 2"}) {
    SCOPED_TRACE(payload);
    CallRun r = call({"-socket", app.path(), "usage", "-"}, {.stdinText = payload});
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_NE(r.err.find("is not valid JSON"), std::string::npos) << r.err;
  }
  // Under the limit as typed, over it once <, > and & are escaped as the envelope carries them.
  const std::size_t n = 200 * 1024;
  CallRun big = call({"-socket", app.path(), "usage", "-"},
                     {.stdinText = "{\"x\":\"" + std::string(n, '<') + "\"}"});
  // The envelope up to the opening quote of the text, 6 bytes per '<', and 3 bytes for the closing
  // quote and two braces.
  const std::size_t encoded =
      std::string_view(R"({"type":"req","req_id":"1","method":"tellwyn.usage","payload":{"x":")")
          .size() +
      6 * n + 3;
  EXPECT_EQ(big.status, kExitFailure);
  EXPECT_EQ(big.err, "tellwyn-call: request too large to send: " + std::to_string(encoded) +
                         " bytes once encoded, a request carries at most 1048576\n");
  // Neither the bad payloads nor the oversized one may lead to a connection.
  EXPECT_EQ(app.connections(), 0);
}

// A regular file, a directory and a FIFO all get the same message, which names the path and says
// what is wrong with it.
TEST(CallTest, RefusesAPathThatIsNotASocket) {
  ::tellwyn::testing::TempDir dir;
  dir.WriteFile("file", "{}");
  ASSERT_EQ(::mkdir(dir.Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  for (const char* name : {"file", "dir", "fifo"}) {
    SCOPED_TRACE(name);
    CallRun r = call({"-socket", dir.Path(name), "usage"});
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, "tellwyn-call: connect " + dir.Path(name) + ": not a socket\n");
  }
}

// Forks a server that listens as another user and counts the bytes it receives. The client must
// refuse it with a message naming the uid, and the count must be 0.
TEST(CallTest, RefusesASocketServedByAnotherUserAndSendsNothing) {
  // The child has to change its user id, which takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  constexpr uid_t kNobody = 65534;
  ::tellwyn::testing::TempDir dir;
  const std::string path = dir.Path("app.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The child reports through ready that it is listening, or could not become the other user, and
  // through result how many bytes it got.
  int ready[2], result[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  ::tellwyn::testing::Fd readyIn(ready[0]), readyOut(ready[1]);
  ::tellwyn::testing::Fd resultIn(result[0]), resultOut(result[1]);
  // The server binds as root, in root's folder, and listens as nobody: the peer credentials are
  // those of the listen. Only async-signal-safe calls after the fork.
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The order matters: the group is changed before the user, because after setuid the process no
    // longer has the right to change its group. The listen comes last, once the new identity is in
    // place.
    char ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && ::listen(fd, 1) == 0
                  ? 'y'
                  : 'n';
    // Written after the listen, so the parent does not try to connect before the socket accepts
    // connections.
    [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
    if (ok != 'y') ::_exit(0);
    int c = ::accept(fd, nullptr, nullptr);
    long received = 0;
    char buf[4096];
    // Reads until the client closes its end, so the count covers the whole connection and not just
    // its first moment.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received += n;
    w = ::write(result[1], &received, sizeof received);
    ::_exit(0);
  }
  // Ends the child on each way out of the test, including a failed ASSERT and a skip, when it may
  // still be blocked in accept. Killing a child that has already exited does no harm, because its
  // pid stays taken until the waitpid.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{server};
  char ok = 0;
  // Blocks until the child has said how its setup went.
  ASSERT_EQ(::read(readyIn.Get(), &ok, 1), 1);
  if (ok != 'y') GTEST_SKIP() << "cannot become uid " << kNobody << " here";

  CallRun r = call({"-socket", path, "send_message", "body=a secret"});
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_EQ(r.err, "tellwyn-call: connect " + path + ": the app listening there runs as uid " +
                       std::to_string(kNobody) + ", not as this user (uid 0) or root; nothing " +
                       "was sent\n");
  EXPECT_EQ(r.out, "");
  pollfd pfd{resultIn.Get(), POLLIN, 0};
  // Bounded, so a client that kept its connection open fails the test and does not hang it.
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the server never saw the connection end";
  // Starts at -1 so that the 0 expected below can come from the child alone.
  long received = -1;
  ASSERT_EQ(::read(resultIn.Get(), &received, sizeof received),
            static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);
}

// SlowApp answers tellwyn.usage only when released, so tests can wait on a slow call.
struct SlowApp {
  // Guards released, which the handler waits on in FakeApp's thread and the test sets from its
  // own.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::chrono::milliseconds hold{0};  // answer after this long even if not released
  ipc::Dispatcher Dispatcher() {
    ipc::Dispatcher d = ipc::NewDispatcher();
    d.Register("tellwyn.usage", [this](const base::Context&, const ipc::Envelope&) {
      std::unique_lock lock(mu);
      // With hold at zero the wait lasts until Release, the hour being a bound no test should
      // reach. The answer is the same whether the wait ended by release or by time.
      cv.wait_for(lock, hold.count() > 0 ? hold : 1h, [&] { return released; });
      return ipc::Answer{"{}", std::nullopt};
    });
    return d;
  }
  void Release() {
    {
      // Set under the lock, so the change cannot fall between the handler's check of released and
      // its going to sleep, which would lose the wakeup.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// The client gives up after 200 ms while the handler is still waiting. The message repeats the
// limit and names the flag that raises it.
TEST(CallTest, NoAnswerInTimeIsAFailure) {
  SlowApp slow;
  FakeApp app(slow.Dispatcher());
  CallRun r = call({"-socket", app.path(), "-timeout", "200ms", "usage"});
  // Needed before the app is destroyed: its destructor joins the thread, which would otherwise sit
  // in the handler for up to an hour.
  slow.Release();
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_EQ(r.err,
            "tellwyn-call: no answer from tellwyn.usage within 200ms (raise it with -timeout)\n");
}

// The same slow call with and without a terminal; the answer on standard output is the same both
// times.
TEST(CallTest, ProgressLineOnlyOnATerminal) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    SlowApp slow;
    // Long enough for the update at 1 second and short enough to end before one at 2 seconds, so
    // exactly one progress text is expected.
    slow.hold = 1300ms;
    FakeApp app(slow.Dispatcher());
    CallRun r = call({"-socket", app.path(), "usage"}, {.terminal = terminal});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, "{}\n");
    if (terminal) {
      // The whole of standard error: the progress text, then the carriage return and erase
      // sequence that remove it.
      EXPECT_EQ(r.err, "\rtellwyn-call: waiting for tellwyn.usage... 1s\r\x1b[K");
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(CallTest, ProgressLineShowsControlCharactersOfAMethodNameEscaped) {
  // A -batch line may name any method, escapes and all; the app is slow to say it has none.
  ipc::Dispatcher d = ipc::NewDispatcher();
  d.Register("tellwyn.x\x1b]0;owned\x07", [](const base::Context&, const ipc::Envelope&) {
    // Stays within the second update, as in the test above, so the text shows 1s once.
    std::this_thread::sleep_for(1300ms);
    return ipc::Answer{"{}", std::nullopt};
  });
  FakeApp app(std::move(d));
  CallRun r =
      call({"-socket", app.path(), "-batch"}, {.stdinText = R"({"method":"x\u001b]0;owned\u0007"})"
                                                            "\n",
                                               .terminal = true});
  EXPECT_EQ(r.status, kExitOk) << r.out;
  EXPECT_EQ(r.err, "\rtellwyn-call: waiting for tellwyn.x\\x1b]0;owned\\x07... 1s\r\x1b[K");
}

TEST(CallTest, BatchAnswersInOrderOnOneConnection) {
  Recorder rec;
  FakeApp app(rec.Dispatcher({
      {"tellwyn.usage", {R"({"plan":"<free>"})", std::nullopt}},
      {"tellwyn.delete_agent", {"", std::nullopt}},
      {"tellwyn.get_agent",
       {"", base::MakeError("backend: GET /io.karvo.tellwyn/v1/agents/x -> 404: not found")}},
  }));
  const std::string input =
      "{\"method\":\"usage\"}\n"
      "\n"
      "{\"method\":\"tellwyn.get_agent\",\"payload\":{\"agent_id\":\"x\"},\"req_id\":\"mine\"}\n"
      "not json\n"
      "{\"payload\":{}}\n"
      "{\"method\":\"delete_agent\",\"payload\":{\"agent_id\":\"a\"}}\n"
      "{\"method\":\"tellwyn_usage\",\"payload\":null}";  // last line without a line feed
  CallRun r = call({"-socket", app.path(), "-batch"}, {.stdinText = input});
  const std::string want =
      R"({"req_id":"1","method":"tellwyn.usage","payload":{"plan":"\u003cfree\u003e"}})"
      "\n"
      R"({"req_id":"mine","method":"tellwyn.get_agent","error":"backend: GET /io.karvo.tellwyn/v1/agents/x -\u003e 404: not found","exit":4,"http_status":404})"
      "\n"
      R"j({"req_id":"4","error":"line 4: not JSON: invalid character 'o' in literal null (expecting 'u')","exit":2})j"
      "\n"
      R"({"req_id":"5","error":"line 5: no method","exit":2})"
      "\n"
      R"({"req_id":"6","method":"tellwyn.delete_agent"})"
      "\n"
      R"({"req_id":"7","method":"tellwyn.usage","payload":{"plan":"\u003cfree\u003e"}})"
      "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.status, kExitBroker4xx);  // the first failure
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(app.connections(), 1);
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.seen.size(), 4u);
  EXPECT_EQ(rec.seen[1].Payload, R"({"agent_id":"x"})");
  // An explicit null is sent on as a payload and is not treated as a missing one.
  EXPECT_EQ(rec.seen[3].Payload, "null");
}

// bigPayloadLine is a request line of more than `size` bytes.
std::string bigPayloadLine(std::size_t size) {
  // The text alone has size characters, and the JSON around it pushes the line past that.
  return R"({"method":"usage","payload":{"x":")" + std::string(size, 'a') + "\"}}";
}

// An oversized line between two good ones gets an error line, and the third line is still answered
// on the same connection.
TEST(CallTest, BatchAnswersALineTooLongToSendAndGoesOn) {
  Recorder rec;
  FakeApp app(rec.Dispatcher("tellwyn.usage", {"{}", std::nullopt}));
  // With MaxFrameSize characters in the text, the line is longer than the reader's limit, so it is
  // refused by its length and not by the encoder.
  const std::string longLine = bigPayloadLine(ipc::MaxFrameSize);
  const std::string input = "{\"method\":\"usage\",\"req_id\":\"a\"}\n" + longLine +
                            "\n{\"method\":\"usage\",\"req_id\":\"c\"}\n";
  CallRun r = call({"-socket", app.path(), "-batch"}, {.stdinText = input});
  // The middle answer has the line number as req_id and no method, because the long line was not
  // parsed. Its size is that of the whole line without the line feed.
  EXPECT_EQ(r.out, R"({"req_id":"a","method":"tellwyn.usage","payload":{}})"
                   "\n"
                   R"({"req_id":"2","error":"line 2: request too large to send: the line is )" +
                       std::to_string(longLine.size()) +
                       R"( bytes, a request carries at most 1048576","exit":2})"
                       "\n"
                       R"({"req_id":"c","method":"tellwyn.usage","payload":{}})"
                       "\n");
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(app.connections(), 1);
  std::lock_guard lock(rec.mu);
  // Just the two short requests arrived.
  EXPECT_EQ(rec.seen.size(), 2u);
}

// Puts one odd line between two good ones. The odd line must give the expected answer, or none if
// it is blank, and both neighbours must be answered as usual.
TEST(CallTest, BatchLinesThatFailAnswerInOneShapeAndTheBatchGoesOn) {
  Recorder rec;
  FakeApp app(rec.Dispatcher("tellwyn.usage", {"{}", std::nullopt}));
  const std::size_t n = 200 * 1024;
  // The size of the encoded request, worked out as in InvalidPayloadIsRefusedBeforeConnecting but
  // with req_id "2", the line number. The line itself is short enough for the reader, so this
  // refusal comes from the encoder.
  const std::size_t escaped =
      std::string_view(R"({"type":"req","req_id":"2","method":"tellwyn.usage","payload":{"x":")")
          .size() +
      6 * n + 3;
  struct Case {
    std::string name, line;
    std::string want;  // the answer line of `line`, none for a line that is skipped
    int status;
  };
  const std::vector<Case> cases = {
      {"not JSON", R"({"method":"usage")",
       R"({"req_id":"2","error":"line 2: not JSON: unexpected end of JSON input","exit":2})",
       kExitFailure},
      {"not an object", R"(["usage"])",
       R"({"req_id":"2","error":"line 2: want an object such as {\"method\":\"usage\",\"payload\":{}}","exit":2})",
       kExitFailure},
      {"no method", R"({"payload":{},"req_id":"x"})",
       R"({"req_id":"x","error":"line 2: no method","exit":2})", kExitFailure},
      {"method not a text", R"({"method":["usage"]})",
       R"({"req_id":"2","error":"line 2: method must be a text","exit":2})", kExitFailure},
      {"req_id not a text", R"({"method":"usage","req_id":7})",
       R"({"req_id":"2","method":"tellwyn.usage","error":"line 2: req_id must be a text","exit":2})",
       kExitFailure},
      {"unknown member before the req_id", R"({"params":{},"req_id":"x","method":"usage"})",
       R"j({"req_id":"x","method":"tellwyn.usage","error":"line 2: unknown member \"params\" (method, payload, req_id)","exit":2})j",
       kExitFailure},
      {"short enough as written, too large once escaped",
       R"({"method":"usage","payload":{"x":")" + std::string(n, '<') + R"("}})",
       R"({"req_id":"2","method":"tellwyn.usage","error":"line 2: request too large to send: )" +
           std::to_string(escaped) +
           R"( bytes once encoded, a request carries at most 1048576","exit":2})",
       kExitFailure},
      {"unknown method, answered by the app", R"({"method":"nope"})",
       R"({"req_id":"2","method":"tellwyn.nope","error":"method not found: tellwyn.nope","exit":1})",
       kExitAppError},
      {"blank", " \t\r", "", kExitOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // One app and Recorder serve all cases, so the requests of the previous case are dropped.
      // The lock must be released before the call below, because the handler takes the same mutex
      // and the run would wait on it.
      std::lock_guard lock(rec.mu);
      rec.seen.clear();
    }
    const std::string input = "{\"method\":\"usage\",\"req_id\":\"a\"}\n" + c.line +
                              "\n{\"method\":\"usage\",\"req_id\":\"c\"}\n";
    CallRun r = call({"-socket", app.path(), "-batch"}, {.stdinText = input});
    EXPECT_EQ(r.out, R"({"req_id":"a","method":"tellwyn.usage","payload":{}})"
                     "\n" +
                         (c.want.empty() ? "" : c.want + "\n") +
                         R"({"req_id":"c","method":"tellwyn.usage","payload":{}})"
                         "\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    std::lock_guard lock(rec.mu);
    // The two neighbours. The line sent with an unknown method is not counted, as Recorder has no
    // handler for it.
    EXPECT_EQ(rec.seen.size(), 2u);
  }
}

// The first request times out, after which a late answer could be taken for the next one's. So the
// batch ends there: one line on standard output, nothing for the second request, and the same
// message on standard error.
TEST(CallTest, BatchStopsWhenTheConnectionFails) {
  SlowApp slow;
  FakeApp app(slow.Dispatcher());
  CallRun r = call({"-socket", app.path(), "-batch", "-timeout=200ms"},
                   {.stdinText = "{\"method\":\"usage\"}\n{\"method\":\"usage\"}\n"});
  slow.Release();
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_EQ(
      r.out,
      R"j({"req_id":"1","method":"tellwyn.usage","error":"no answer from tellwyn.usage within 200ms (raise it with -timeout)","exit":2})j"
      "\n");
  EXPECT_EQ(r.err,
            "tellwyn-call: no answer from tellwyn.usage within 200ms (raise it with -timeout)\n");
}

// The 404 of the first line gives status 4, and the timeout of the second, which would give 2,
// must not replace it even though it is what ends the batch.
TEST(CallTest, BatchThatStopsKeepsTheStatusOfTheFirstFailure) {
  SlowApp slow;
  ipc::Dispatcher d = slow.Dispatcher();
  d.Register("tellwyn.get_agent", [](const base::Context&, const ipc::Envelope&) {
    return ipc::Answer{
        "", base::MakeError("backend: GET /io.karvo.tellwyn/v1/agents/x -> 404: not found")};
  });
  FakeApp app(std::move(d));
  CallRun r = call({"-socket", app.path(), "-batch", "-timeout=200ms"},
                   {.stdinText = "{\"method\":\"get_agent\"}\n{\"method\":\"usage\"}\n"});
  slow.Release();
  EXPECT_EQ(r.status, kExitBroker4xx);
  // The line that ended the batch is still answered, under its own number.
  EXPECT_NE(r.out.find(R"("req_id":"2","method":"tellwyn.usage","error":"no answer)"),
            std::string::npos)
      << r.out;
}

// None of these calls names a socket, so they pass only while the catalog commands and -version
// are handled before RunCall asks for one.
TEST(CallTest, CommandsThatNeedNoApp) {
  CallRun list = call({"list"});
  EXPECT_EQ(list.status, kExitOk);
  // Depends on tellwyn.usage being the first method in the built-in table.
  EXPECT_TRUE(list.out.starts_with("tellwyn.usage ")) << list.out;
  CallRun describe = call({"describe", "get_agent"});
  EXPECT_EQ(describe.status, kExitOk);
  EXPECT_TRUE(describe.out.starts_with("tellwyn.get_agent\n\n")) << describe.out;
  EXPECT_NE(describe.out.find("  agent_id  string, required — the agent id\n"), std::string::npos)
      << describe.out;
  CallRun unknown = call({"describe", "get_agnt"});
  EXPECT_EQ(unknown.status, kExitFailure);
  // An exact match, so the usage text must not follow an unknown method name.
  EXPECT_EQ(unknown.err,
            "tellwyn-call: no method tellwyn.get_agnt; did you mean tellwyn.get_agent?\n");
  CallRun schema = call({"schema", "openai", "-raw"});
  EXPECT_EQ(schema.status, kExitOk);
  EXPECT_TRUE(schema.out.starts_with(R"([{"type":"function","function":{"name":"tellwyn_usage",)"));
  CallRun version = call({"-version"});
  EXPECT_EQ(version.out, "tellwyn-call " + std::string(base::kVersion) + "\n");
}

// Command lines that are refused before anything is dialed or started, so the socket "s" and the
// program "app" need not exist. Each complaint must come first, with the usage text after it.
TEST(CallTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"usage"}, "-socket is required (or set TELLWYN_SOCKET, or use -spawn)"},
      {{"-socket", "s"}, "no METHOD given"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"-x", "usage"}, "flag provided but not defined: -x"},
      {{"usage", "-x"}, "flag provided but not defined: -x"},
      {{"---socket", "s", "usage"}, "bad flag syntax: ---socket"},
      {{"-socket", "s", "-timeout", "70", "usage"},
       "invalid value \"70\" for -timeout: time: missing unit in duration \"70\""},
      {{"-socket", "s", "-timeout", "-1s", "usage"}, "-timeout must be more than 0"},
      {{"-socket", "s", "-raw=maybe", "usage"}, "invalid boolean value \"maybe\" for -raw"},
      {{"-socket", "s", "-batch", "usage"}, "-batch reads its requests from standard input"},
      {{"-spawn", "app", "usage"}, "-spawn needs -identity"},
      {{"-spawn", "app", "-socket", "s", "usage"}, "-spawn and -socket exclude each other"},
      {{"describe"}, "describe takes one METHOD"},
      {{"schema", "yaml"}, "unknown schema format \"yaml\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CallRun r = call(c.args);
    EXPECT_EQ(r.status, kExitFailure);
    // Compares the start alone, so a case may give just the first words of its complaint.
    EXPECT_TRUE(r.err.starts_with("tellwyn-call: " + c.want)) << r.err;
    EXPECT_NE(r.err.find("Usage: tellwyn-call"), std::string::npos);
  }
  // Help wins although a METHOD stands before it and no socket is given, and it goes to standard
  // output with a status of success.
  CallRun help = call({"usage", "-h"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_TRUE(help.out.starts_with("Usage: tellwyn-call")) << help.out;
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
}

#ifdef TELLWYN_APP_PATH
// ScopedEnv sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Keeps the name as a pointer, so it must outlive the object; the callers pass string literals.
  // The old value is copied before setenv, since the pointer from getenv may no longer hold it
  // afterwards.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Tells a variable that was unset from one that was set to nothing: the first is removed
    // again, the second gets its empty value back.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Passing no new action makes sigaction report the current handler without changing it.
sighandler_t disposition(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

// Runs the real app through -spawn in each way it can go: a single call, a batch, a search of
// PATH, a program that is not there, and an app that fails to start. After each of them,
// leftNothing checks what remains.
TEST(CallTest, SpawnStartsCallsAndStopsItsOwnApp) {
  ::tellwyn::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  // A folder of its own for temporary files, separate from the identity file in dir, so that it
  // must be empty again after each run.
  const std::string tmpdir = dir + "/tmp";
  ASSERT_EQ(::mkdir(tmpdir.c_str(), 0700), 0);
  ScopedEnv useTmp("TMPDIR", tmpdir);
  // Every way out leaves the temporary folders empty and the signals as they were.
  const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP};
  std::vector<sighandler_t> before;
  // Taken before the first spawn, to be compared with the state after each run.
  for (int sig : signals) before.push_back(disposition(sig));
  auto leftNothing = [&] {
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir));
    for (std::size_t i = 0; i < signals.size(); ++i) {
      EXPECT_EQ(disposition(signals[i]), before[i]) << ::strsignal(signals[i]);
    }
  };
  // Does not exist yet; the first call has the app create it and later calls use it again.
  std::string identity = dir + "/identity.json";
  CallRun r = call({"help", "-raw", "-spawn", TELLWYN_APP_PATH, "-identity", identity});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"app":"io.karvo.tellwyn","version":"unknown",)")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(::access(identity.c_str(), F_OK), 0);  // the app made it, as under the daemon
  leftNothing();

  // A batch goes to the same app on the one connection made while it started.
  CallRun batch = call(
      {"-batch", "-spawn", TELLWYN_APP_PATH, "-identity", identity},
      {.stdinText =
           "{\"method\":\"help\",\"req_id\":\"a\"}\n{\"method\":\"help\",\"req_id\":\"b\"}\n"});
  EXPECT_EQ(batch.status, kExitOk) << batch.err;
  // The second answer is enough to show that the batch got past its first request.
  EXPECT_NE(batch.out.find("{\"req_id\":\"b\",\"method\":\"tellwyn.help\",\"payload\":{"),
            std::string::npos)
      << batch.out;
  leftNothing();

  {
    // Without a '/', the app is looked for in PATH.
    ScopedEnv path(
        "PATH", "/nonexistent:" + std::filesystem::path(TELLWYN_APP_PATH).parent_path().string());
    CallRun found = call({"help", "-spawn", "tellwyn-app", "-identity", identity});
    EXPECT_EQ(found.status, kExitOk) << found.err;
    CallRun notFound = call({"help", "-spawn", "tellwyn-app-nope", "-identity", identity});
    EXPECT_EQ(notFound.status, kExitFailure);
    // The error names the program as it was given, not a path tried along the way.
    EXPECT_EQ(notFound.err, "tellwyn-call: start tellwyn-app-nope: no such file or directory\n");
    leftNothing();
  }

  // An app that cannot start shows what it logged.
  CallRun bad = call({"help", "-spawn", TELLWYN_APP_PATH, "-identity", dir + "/no/such/dir/id"});
  EXPECT_EQ(bad.status, kExitFailure);
  EXPECT_NE(bad.err.find("ended before listening (exit status 1):\n"), std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("tellwyn-app: "), std::string::npos) << bad.err;

  leftNothing();

  // A name with a '/' is taken as a path, and the error repeats it in full.
  CallRun missing = call({"help", "-spawn", dir + "/nonexistent-app", "-identity", identity});
  EXPECT_EQ(missing.status, kExitFailure);
  EXPECT_NE(missing.err.find("start " + dir + "/nonexistent-app"), std::string::npos)
      << missing.err;
  leftNothing();
}
#endif

}  // namespace
}  // namespace tellwyn::tools
