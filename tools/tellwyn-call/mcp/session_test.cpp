// The protocol, driven line by line against a fake app: framing and its errors, listing, calls
// and their refusals, confirmations, concurrency, cancellation, progress and logging.
#include "session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "json/json.hpp"
#include "testing/fd.hpp"

namespace tellwyn::tools::mcp {
namespace {

using namespace std::chrono_literals;

// Lines collects what the session writes.
class Lines {
 public:
  // The returned function keeps a pointer to this object, so a Lines must outlive the session that
  // writes to it. Worker threads call it as well as the test thread, hence the lock.
  Output out() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Wait gives the first line that contains needle, waiting up to 5 s; "" when none came.
  std::string Wait(std::string_view needle) {
    std::unique_lock lock(mu_);
    std::string found;
    // The predicate rescans from the first line at each wake-up, so a line written before Wait was
    // called is found too, and asking twice for the same needle gives the same line. On a timeout
    // found is left empty.
    cv_.wait_for(lock, 5s, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts matching lines, not occurrences within a line. It works on the copy from All, which
  // takes the lock itself; holding mu_ here as well would deadlock, as the mutex is not recursive.
  std::size_t Count(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : All()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// FakeApp answers usage with an object, list_calls with an array, get_agent with the broker's
// 404, and a get_agent of agent "slow" only when released (or cancelled).
class FakeApp : public App {
 public:
  // Runs on the session's worker threads, several at a time. The request is recorded before it is
  // answered, so Calls also holds those that fail or are cancelled, and a test can use it to see
  // that a call has reached the app.
  base::Result<ipc::Envelope> Call(const ipc::Envelope& req, int cancelFd,
                                   const Waiting& waiting) override {
    {
      // The lock ends with this block. Held through the slow branch below, it would block Calls
      // and the other workers until the slow call was released.
      std::lock_guard lock(mu_);
      calls_.push_back(req);
    }
    ipc::Envelope a;
    a.Type = std::string(ipc::kTypeReply);
    a.ReqID = req.ReqID;
    if (req.Method == "tellwyn.get_agent" && req.Payload.find("slow") != std::string::npos) {
      // Reports one second of waiting at once, without any time passing, so the progress test need
      // not sleep. The callback may be empty, and calling an empty std::function throws.
      if (waiting) waiting(1);
      for (;;) {
        // Cancellation is looked at before released, so a call that finds both set ends as
        // canceled. The 10 ms wait also paces the loop between looks at released.
        if (testing::Readable(cancelFd, 10ms)) {
          cancelled = true;
          return base::Fail(base::MakeError("canceled", base::Cause::kCanceled));
        }
        if (released) break;
      }
      a.Payload = R"({"id":"slow"})";
    } else if (req.Method == "tellwyn.usage") {
      a.Payload = R"({"plan":"sandbox"})";
    } else if (req.Method == "tellwyn.list_calls") {
      a.Payload = "[1,2]";
    } else if (req.Method == "tellwyn.get_call") {
      // Here the call itself fails and there is no reply envelope, while the last branch returns a
      // reply of the error type. The session has to turn both into a tool result with isError.
      return base::Fail("connect /tmp/app.sock: connection refused");
    } else {
      a.Type = std::string(ipc::kTypeErr);
      a.Error = R"(backend: GET /v1/agents/x -> 404: {"error":"not found"})";
    }
    return a;
  }
  std::vector<ipc::Envelope> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Atomic because the test thread and a worker thread use them at the same time without mu_.
  std::atomic<bool> released{false}, cancelled{false};

 private:
  std::mutex mu_;
  std::vector<ipc::Envelope> calls_;
};

// Options that do not parse mark the test as failed but do not stop it: it goes on with an empty
// Policy, so later failures in the same test may only follow from this one.
Policy makeTestPolicy(PolicyOptions o = {.toolsets = "all"}) {
  auto p = MakePolicy(o);
  EXPECT_TRUE(p) << p.error().text;
  return p ? std::move(*p) : Policy{};
}

// Ties a session to a fake app and collected output. Members are destroyed in reverse order, so
// session, declared last, goes first, while the app, lines, mutex and diagnostics its threads may
// still use are alive. Keep it last.
struct Fixture {
  explicit Fixture(PolicyOptions o = {.toolsets = "all"}, std::size_t pageSize = 100)
      : session({.policy = makeTestPolicy(o), .pageSize = pageSize}, app, lines.out(),
                [this](std::string_view t) {
                  std::lock_guard lock(mu);
                  diagnostics.emplace_back(t);
                }) {}
  void Send(std::string_view line) { session.Handle(line); }
  // Builds the request line without sending it. args is pasted in as raw JSON, and when empty the
  // arguments member is left out: Call(1, "tellwyn_usage") ends in
  // "params":{"name":"tellwyn_usage"}}.
  std::string Call(int id, std::string_view tool, std::string_view args = "") {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + '"';
    if (!args.empty()) line += R"(,"arguments":)" + std::string(args);
    return line + "}}";
  }
  // The comma ends the number, so waiting for id 1 does not match id 10 or 19. The session's own
  // requests carry string ids and do not match either, nor does a requestId member.
  std::string Answer(int id) { return lines.Wait(R"("id":)" + std::to_string(id) + ","); }

  FakeApp app;
  Lines lines;
  std::mutex mu;
  std::vector<std::string> diagnostics;
  Session session;
};

TEST(Session, AnswersRequestsAndRefusesWhatIsNotOne) {
  struct Case {
    std::string line, answer;  // answer "": nothing is written
  } cases[] = {
      {"hello",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: the line is not JSON"}})"},
      {"[1]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: batches are not supported"}})"},
      {R"({"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"nope"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found: nope"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: params must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params: tools/call needs {\"name\":TOOL,\"arguments\":{...}}"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"invalid params: name must be a string"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"tellwyn_nope"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool: tellwyn_nope"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tellwyn_usage","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params: arguments must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"logging/setLevel","params":{"level":"loud"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params: level must be one of debug, info, notice, warning, error, critical, alert, emergency"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"invalid params: unknown cursor"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
      {R"({"jsonrpc":"2.0","id":"tellwyn-1","result":{}})", ""},
  };
  // A fresh session for each case keeps ids and state from carrying over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture f;
    f.Send(c.line);
    // Read without waiting: these lines are answered or dropped before Handle returns. That
    // includes the tools/call cases, which are refused before a worker gets them. A case that
    // reached the app would need Answer instead.
    auto all = f.lines.All();
    if (c.answer.empty()) {
      EXPECT_TRUE(all.empty()) << all[0];
    } else {
      // Must be an ASSERT, as all[0] below would be out of range on an empty list. It ends the
      // whole test, so later cases do not run after a failure here.
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0], c.answer + "\n");
    }
  }
}

// A revision found in kRevisions is answered as asked; another one is no error but gets the
// newest, so 2031-01-01 is answered with 2025-11-25 and the host decides whether to go on.
TEST(Session, NegotiatesTheRevision) {
  struct Case {
    std::string asked, answered;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2031-01-01", "2025-11-25"}, {"", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    Fixture f;
    f.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
           c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    std::string line = f.Answer(1);
    EXPECT_NE(line.find(R"("protocolVersion":")" + c.answered + '"'), std::string::npos) << line;
    EXPECT_NE(line.find(R"("capabilities":{"logging":{},"tools":{"listChanged":false}})"),
              std::string::npos);
    EXPECT_NE(line.find(R"("serverInfo":{"name":"tellwyn-call")"), std::string::npos);
  }
}

TEST(Session, ListsTheOfferedToolsPageByPage) {
  // Pages of 10 make the list span several requests, and the deny pattern shows that paging counts
  // the offered tools. The pattern is written without the tellwyn_ prefix that the tool names
  // carry.
  Fixture f({.toolsets = "all", .deny = "delete_*"}, 10);
  std::vector<std::string> names;
  std::string cursor;
  // The bound stops a cursor that never runs out: at most 19 pages are read, or 190 tools. A
  // longer list would fail the comparison below until the bound is raised.
  for (int id = 1; id < 20; ++id) {
    f.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/list","params":{)" +
           (cursor.empty() ? "" : R"("cursor":")" + cursor + '"') + "}}");
    std::string line = f.Answer(id);
    line.pop_back();  // the line feed
    auto top = json::ObjectMap(line);
    ASSERT_TRUE(top);
    auto result = json::ObjectMap(top->at("result"));
    ASSERT_TRUE(result);
    auto tools = json::Elements(result->at("tools"));
    ASSERT_TRUE(tools);
    for (auto tool : *tools) {
      names.push_back(*json::DecodeText(json::ObjectMap(tool)->at("name"), "name"));
    }
    // A missing nextCursor marks the last page; otherwise its value goes back unchanged in the
    // next request.
    if (!result->contains("nextCursor")) break;
    cursor = *json::DecodeText(result->at("nextCursor"), "nextCursor");
  }
  std::vector<std::string> want;
  for (const Tool& t : AllTools()) {
    if (!t.name.starts_with("tellwyn_delete_")) want.push_back(t.name);
  }
  // Both lists are in AllTools order, so this one comparison catches a tool skipped or repeated at
  // a page boundary, as well as a denied one that slipped through.
  EXPECT_EQ(names, want);
}

// An object from the app is given as text and as structuredContent, an array as text alone.
// Failures, whether from the app or from the argument check, are results with isError and not
// JSON-RPC errors. The sent field tells the two apart: a broken contract must not reach the app.
TEST(Session, AnswersCallsAsToolResults) {
  struct Case {
    std::string tool, args, result;
    bool sent;
  } cases[] = {
      {"tellwyn_usage", "",
       R"({"content":[{"type":"text","text":"{\"plan\":\"sandbox\"}"}],"structuredContent":{"plan":"sandbox"}})",
       true},
      {"tellwyn_list_calls", R"({"limit":5})", R"({"content":[{"type":"text","text":"[1,2]"}]})",
       true},
      {"tellwyn_get_agent", R"({"agent_id":"x"})",
       R"({"content":[{"type":"text","text":"backend: GET /v1/agents/x -\u003e 404: {\"error\":\"not found\"}"}],"isError":true})",
       true},
      {"tellwyn_get_call", R"({"call_id":"c"})",
       R"({"content":[{"type":"text","text":"connect /tmp/app.sock: connection refused"}],"isError":true})",
       true},
      {"tellwyn_get_agent", R"({"agent_id":5})",
       R"({"content":[{"type":"text","text":"invalid arguments: tellwyn.get_agent: field agent_id must be a string, not number; nothing was sent"}],"isError":true})",
       false},
      {"tellwyn_list_calls", R"({"limit":"5"})",
       R"({"content":[{"type":"text","text":"invalid arguments: tellwyn.list_calls: field limit must be an integer, not string; nothing was sent"}],"isError":true})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    Fixture f;
    f.Send(f.Call(1, c.tool, c.args));
    EXPECT_EQ(f.Answer(1), R"({"jsonrpc":"2.0","id":1,"result":)" + c.result + "}\n");
    EXPECT_EQ(f.app.Calls().size(), c.sent ? 1u : 0u);
  }
}

// Spaces between tokens are dropped, while the members, their order and their values stay as the
// client wrote them.
TEST(Session, SendsTheArgumentsCompactAsThePayload) {
  Fixture f;
  f.Send(f.Call(1, "tellwyn_list_calls", R"({ "limit" : 5 , "offset":0 })"));
  f.Answer(1);
  auto calls = f.app.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Method, "tellwyn.list_calls");
  EXPECT_EQ(calls[0].Payload, R"({"limit":5,"offset":0})");
}

// Naming place_call in allow does not bring it back under these toolsets and readOnly. The refusal
// reads the same as for a name that does not exist.
TEST(Session, ToolsNotOfferedAreUnknown) {
  Fixture f({.toolsets = "usage", .readOnly = true, .allow = "place_call"});
  f.Send(f.Call(1, "tellwyn_place_call", R"({"agent_id":"a","to_number":"+14155550100"})"));
  EXPECT_NE(f.Answer(1).find(R"("code":-32602,"message":"unknown tool: tellwyn_place_call")"),
            std::string::npos);
  EXPECT_TRUE(f.app.Calls().empty());
}

TEST(Session, LimitsRefuseWithoutSending) {
  Fixture f({.toolsets = "all", .limit = "usage=2"});
  for (int id = 1; id <= 3; ++id) {
    f.Send(f.Call(id, "tellwyn_usage"));
    // Waiting for each answer runs the calls one after another, so it is surely the third that
    // meets the limit of 2.
    f.Answer(id);
  }
  EXPECT_NE(f.Answer(3).find("limit reached: tellwyn_usage may be called 2 times while this "
                             "server runs (-limit usage=2); nothing was sent"),
            std::string::npos);
  EXPECT_EQ(f.app.Calls().size(), 2u);
}

// Each case plays the client's side of one confirmation. Accepting is not enough by itself: the
// confirm field must be true as well, and every other outcome leaves the app uncalled with its own
// reason in the text.
TEST(Session, ConfirmationsDecideWhetherACallIsSent) {
  struct Case {
    std::string name;
    std::string answer;  // the client's response line to the elicitation, "" for none asked
    bool sent;
    std::string text;
  } cases[] = {
      {"accepted",
       R"({"jsonrpc":"2.0","id":ID,"result":{"action":"accept","content":{"confirm":true}}})", true,
       "plan"},
      {"accepted unticked",
       R"({"jsonrpc":"2.0","id":ID,"result":{"action":"accept","content":{"confirm":false}}})",
       false, "the person declined tellwyn_usage; nothing was sent"},
      {"declined", R"({"jsonrpc":"2.0","id":ID,"result":{"action":"decline"}})", false,
       "the person declined tellwyn_usage; nothing was sent"},
      {"dismissed", R"({"jsonrpc":"2.0","id":ID,"result":{"action":"cancel"}})", false,
       "the person dismissed the confirmation of tellwyn_usage; nothing was sent"},
      {"failed", R"({"jsonrpc":"2.0","id":ID,"error":{"code":-32601,"message":"no"}})", false,
       "the confirmation of tellwyn_usage failed (the host could not ask: no); nothing was sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({.toolsets = "all", .confirm = "usage"});
    // The elicitation capability has to be declared first, or the call would be refused without a
    // question. Id 0 leaves id 1 to the tool call.
    f.Send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}}}})");
    f.Send(f.Call(1, "tellwyn_usage"));
    std::string ask = f.lines.Wait("elicitation/create");
    ASSERT_FALSE(ask.empty());
    EXPECT_NE(ask.find("tellwyn_usage"), std::string::npos);
    EXPECT_NE(
        ask.find(R"("requestedSchema":{"type":"object","properties":{"confirm":{"type":"boolean")"),
        std::string::npos);
    // The question is out and unanswered, so nothing may have reached the app yet.
    EXPECT_TRUE(f.app.Calls().empty());
    // Skips the five characters of "id": and cuts at the next comma, keeping the quotes, since the
    // id is a JSON string. It holds a random part, so the answer can only be built from the
    // question received; ID in the template is replaced by it.
    std::string id = ask.substr(ask.find(R"("id":)") + 5);
    id = id.substr(0, id.find(','));
    std::string answer = c.answer;
    answer.replace(answer.find("ID"), 2, id);
    f.Send(answer);
    std::string result = f.Answer(1);
    EXPECT_NE(result.find(c.text), std::string::npos) << result;
    EXPECT_EQ(f.app.Calls().size(), c.sent ? 1u : 0u);
  }
}

// Elicitation declared with just the url mode does not count as being able to ask, while the empty
// object used in the test above does. The call is refused at once rather than left waiting for an
// answer.
TEST(Session, AHostThatCannotAskIsRefusedAConfirmedTool) {
  Fixture f({.toolsets = "all", .confirm = "usage"});
  f.Send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{"url":{}}}}})");
  f.Send(f.Call(1, "tellwyn_usage"));
  EXPECT_NE(f.Answer(1).find("tellwyn_usage needs the person's confirmation (-confirm), and this "
                             "MCP host cannot ask for it"),
            std::string::npos);
  EXPECT_EQ(f.lines.Count("elicitation/create"), 0u);
  EXPECT_TRUE(f.app.Calls().empty());
}

TEST(Session, ASlowCallHoldsBackNoOther) {
  Fixture f;
  f.Send(f.Call(1, "tellwyn_get_agent", R"({"agent_id":"slow"})"));
  f.Send(f.Call(2, "tellwyn_usage"));
  EXPECT_FALSE(f.Answer(2).empty());
  // Call 1 cannot finish before released is set, so this zero does not depend on timing. With a
  // single worker, call 2 would wait behind it and Answer(2) would time out.
  EXPECT_EQ(f.lines.Count(R"("id":1,)"), 0u);
  f.app.released = true;
  // The quotes are escaped in the needle because the app's JSON sits inside a text string of the
  // result.
  EXPECT_NE(f.Answer(1).find(R"(\"id\":\"slow\")"), std::string::npos);
}

TEST(Session, ACancelledCallIsNeverAnswered) {
  Fixture f;
  f.Send(f.Call(1, "tellwyn_get_agent", R"({"agent_id":"slow"})"));
  while (f.app.Calls().empty()) std::this_thread::sleep_for(1ms);
  // The app has recorded the call by now, so the cancel must reach it through cancelFd and not
  // merely drop a job still in the queue.
  f.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  // Gives up after 500 rounds of 10 ms, about 5 s. The flag is set before the app call returns, so
  // the reuse of id 1 below may come while the worker is still ending the first call.
  for (int i = 0; i < 500 && !f.app.cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.app.cancelled);
  // The same id may be used again once the call is gone.
  f.Send(f.Call(1, "tellwyn_usage"));
  EXPECT_NE(f.Answer(1).find("plan"), std::string::npos);
  // Close returns after the workers have ended, so no late line can slip past the count. The one
  // line with id 1 is the answer to its second use.
  f.session.Close();
  EXPECT_EQ(f.lines.Count(R"("id":1,)"), 1u);
}

TEST(Session, ACallCancelledWhileAskingWithdrawsTheQuestion) {
  Fixture f({.toolsets = "all", .confirm = "usage"});
  f.Send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"elicitation":{}}}})");
  f.Send(f.Call(1, "tellwyn_usage"));
  std::string ask = f.lines.Wait("elicitation/create");
  ASSERT_FALSE(ask.empty());
  f.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // The session withdraws its own question by sending the host a cancelled notification that names
  // the question's id, not the client's id 1. Wait gives an empty string if none comes.
  EXPECT_NE(f.lines.Wait(R"("method":"notifications/cancelled","params":{"requestId":"tellwyn-)"),
            "");
  f.session.Close();
  EXPECT_EQ(f.lines.Count(R"("id":1,)"), 0u);
  EXPECT_TRUE(f.app.Calls().empty());
}

// The token comes back exactly as given in _meta. The fake app reports its first second at once,
// which is why the message says 1s though hardly any time has passed.
TEST(Session, ReportsProgressWithTheClientsToken) {
  Fixture f;
  f.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tellwyn_get_agent","arguments":{"agent_id":"slow"},"_meta":{"progressToken":"tok-1"}}})");
  EXPECT_NE(
      f.lines.Wait("notifications/progress")
          .find(
              R"({"progressToken":"tok-1","progress":1,"message":"waiting for tellwyn.get_agent: 1s"})"),
      std::string::npos);
  f.app.released = true;
  f.Answer(1);
}

TEST(Session, LogsToTheClientOnlyAtTheLevelItSet) {
  Fixture f;
  f.Send(f.Call(1, "tellwyn_usage"));
  f.Answer(1);
  EXPECT_EQ(f.lines.Count("notifications/message"), 0u);
  f.Send(R"({"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"debug"}})");
  EXPECT_EQ(f.Answer(2), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  f.Send(f.Call(3, "tellwyn_usage"));
  f.Answer(3);
  // Waits for the log line instead of counting, so it does not matter whether it is written before
  // or after the answer. The needle stops before the duration, which varies.
  EXPECT_NE(
      f.lines.Wait("notifications/message")
          .find(R"("level":"debug","logger":"tellwyn-call","data":"tellwyn_usage answered in)"),
      std::string::npos);
}

TEST(Session, AnIdInFlightCannotBeUsedTwice) {
  Fixture f;
  f.Send(f.Call(1, "tellwyn_get_agent", R"({"agent_id":"slow"})"));
  f.Send(f.Call(1, "tellwyn_usage"));
  // The first call is held by the app or still queued, and its id is taken in both cases. Waiting
  // for the error code keeps the test from depending on the id the refusal carries.
  EXPECT_NE(f.lines.Wait("-32600").find("id 1 is in use by a call in flight"), std::string::npos);
  f.app.released = true;
}

TEST(Session, CloseAnswersTheCallsAccepted) {
  Fixture f;
  f.Send(f.Call(1, "tellwyn_get_agent", R"({"agent_id":"slow"})"));
  // Close blocks until the accepted call is answered, so the release has to come from another
  // thread; set after Close on this one, it would never be reached.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    f.app.released = true;
  });
  f.session.Close();
  release.join();
  EXPECT_EQ(f.lines.Count(R"("id":1,)"), 1u);
}

TEST(Session, AnOversizedLineIsRefusedAndTheSessionGoesOn) {
  Fixture f;
  // Just the length is passed on, not the line, so the request's id is unknown and the error
  // carries a null id. The ping that follows shows the session still answers.
  f.session.Oversized(5000000, 1114112);
  f.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  auto all = f.lines.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(
      all[0],
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: the line is 5000000 bytes, more than the 1114112 a message may have"}})"
      "\n");
}

}  // namespace
}  // namespace tellwyn::tools::mcp
