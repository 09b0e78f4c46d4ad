/*
 * Drives Serve over socket pairs, with the test at the peer's end, and compares the raw reply
 * bytes and the final status with what the framing rules demand. Most tests go through session,
 * which sends fixed input, half-closes and gathers the answers until the connection ends. Tests
 * that need finer timing hold both ends themselves and close, cancel or answer at a chosen moment.
 * Parked serves those that need a call left open while its peer goes away. The last test skips
 * sockets and checks how a single request maps to its answer envelope.
 */
#include "ipc/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/frame.hpp"
#include "json/json.hpp"
#include "testing/fd.hpp"
#include "testing/frame.hpp"
#include "testing/status_matchers.hpp"

using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;

namespace tellwyn::ipc {
namespace {

using testing::Frame;

// Replying with exactly n encoded bytes: {"type":"reply","req_id":"1","payload":"bbb…"}.
std::string payloadForReplyOfSize(std::size_t n) {
  // The envelope around an empty payload takes 42 bytes, two of them the payload's own quotes. For
  // n = 1048576 that leaves 1048534 letters. The sum fits only a request whose id is one character
  // long, and n below 42 would wrap around.
  const std::size_t overhead = std::string(R"({"type":"reply","req_id":"1","payload":""})").size();
  return '"' + std::string(n - overhead, 'b') + '"';
}

// testDispatcher holds one handler per kind of answer the loop must carry.
Dispatcher testDispatcher() {
  // These lambdas take two arguments and return an Answer, so they bind to the InlineHandler
  // overload and respond before the dispatching call returns.
  Dispatcher d = NewDispatcher();
  // A request without a payload yields an empty one here, and the reply then has no payload key at
  // all.
  d.Register("echo", [](const base::Context&, const Envelope& req) {
    return Answer{.payload = req.Payload};
  });
  // Sets both fields on purpose: replyFor looks at the error first and never copies the payload.
  d.Register("fail", [](const base::Context&, const Envelope&) {
    return Answer{.payload = R"({"dropped":true})", .error = base::MakeError("boom: it broke")};
  });
  d.Register("empty", [](const base::Context&, const Envelope&) { return Answer{}; });
  // A request whose method is absent or null decodes to an empty name, so the lookup ends here
  // instead of in "method not found".
  d.Register(
      "", [](const base::Context&, const Envelope&) { return Answer{.payload = R"("unnamed")"}; });
  // The handler succeeds, but encoding the reply fails, which ends the connection with a write
  // error and sends the peer nothing.
  d.Register("bad",
             [](const base::Context&, const Envelope&) { return Answer{.payload = "{not json"}; });
  // The comparison is with the raw JSON text of the payload. The number 1 asks for a reply exactly
  // at the limit; any other payload gives one byte too many.
  d.Register("huge", [](const base::Context&, const Envelope& req) {
    return Answer{.payload =
                      payloadForReplyOfSize(req.Payload == "1" ? MaxFrameSize : MaxFrameSize + 1)};
  });
  return d;
}

struct Outcome {
  base::Status status;
  std::string answered;  // every byte the peer received
};

// session plays the host daemon: it writes `input` in one piece, stops writing, and collects all
// answers while Serve runs on the other end of a socket pair.
Outcome session(const std::string& input, const Dispatcher& d = testDispatcher(),
                const base::Context& ctx = {}) {
  // Serve works on a duplicate of our descriptor, so the pair still belongs to this function when
  // it returns.
  auto sp = testing::MakeSocketPair();
  std::string answered;
  // The peer needs its own thread: a frame of a megabyte may not fit the socket's buffer, and
  // Serve reads nothing while it writes a reply, so one thread doing both sides could block for
  // good.
  std::jthread peer([&] {
    testing::SendAll(sp.peer.Get(), input);
    ::shutdown(sp.peer.Get(), SHUT_WR);
    answered = testing::ReadToEnd(sp.peer.Get());
  });
  // Serve leaves our descriptor open, so its return gives the peer no end of stream. The shutdown
  // that follows does, and without it ReadToEnd and then the join would hang.
  base::Status st = Serve(ctx, sp.ours.Get(), d);
  ::shutdown(sp.ours.Get(), SHUT_RDWR);
  // The join must come before answered is read, as the other thread writes it.
  peer.join();
  return {st, answered};
}

TEST(Serve, AnswersAndEnds) {
  struct Row {
    const char* name;
    std::string input;
    std::string answered;
    std::optional<std::string> error;  // absent: a clean end
  };
  // Exactly 40 bytes long, which the rows rely on: FrameHeader(40) announces this body, and its
  // first 39 bytes are a body cut one byte short.
  const std::string unknown = R"({"type":"req","req_id":"1","method":"x"})";
  // An object cut off after its first member. The row takes the expected wording from
  // json::Validate, so it pins the prefixes Serve adds and not the parser's own text.
  const std::string badJson = R"({"type":"req",)";
  // The first row spells out its length prefix, 0x39 for a body of 57 bytes, so the byte order is
  // checked without help from Frame. Rows that put a good request after a broken frame expect no
  // answer to it: a bad frame ends the connection and is not skipped, unlike a well-formed
  // envelope of another type.
  const Row rows[] = {
      {"an unknown method gets an err answer", Frame(unknown),
       std::string("\x00\x00\x00\x39", 4) +
           R"({"type":"err","req_id":"1","error":"method not found: x"})",
       std::nullopt},
      {"close before any frame", "", "", std::nullopt},
      {"close after a whole header", Frame(unknown) + FrameHeader(40),
       Frame(R"({"type":"err","req_id":"1","error":"method not found: x"})"), std::nullopt},
      {"close inside a header", FrameHeader(40).substr(0, 2), "",
       "ipc serve: read: unexpected EOF"},
      {"close inside a body", Frame(unknown) + FrameHeader(40) + unknown.substr(0, 39),
       Frame(R"({"type":"err","req_id":"1","error":"method not found: x"})"),
       "ipc serve: read: ipc: read body: unexpected EOF"},
      {"zero length", FrameHeader(0) + Frame(unknown), "",
       "ipc serve: read: ipc: zero-length frame"},
      {"length over the limit", FrameHeader(1048577) + "{}", "",
       "ipc serve: read: ipc: frame exceeds max size"},
      {"array body", Frame("[]") + Frame(unknown), "",
       "ipc serve: read: ipc: unmarshal envelope: json: cannot unmarshal array into Go value of "
       "type ipc.Envelope"},
      {"numeric req_id ends the connection unanswered",
       Frame(R"({"type":"req","req_id":7,"method":"echo"})") + Frame(unknown), "",
       "ipc serve: read: ipc: unmarshal envelope: json: cannot unmarshal number into Go struct "
       "field Envelope.req_id of type string"},
      {"invalid json", Frame(badJson), "",
       "ipc serve: read: ipc: unmarshal envelope: " + json::Validate(badJson).error().text},
      {"other types skipped, next request answered",
       Frame(R"({"type":"reply","req_id":"a","method":"echo"})") +
           Frame(R"({"type":"err","req_id":"b","method":"echo"})") +
           Frame(R"({"type":"REQ","req_id":"c","method":"echo"})") +
           Frame(R"({"req_id":"d","method":"echo"})") + Frame("{}") + Frame("null") +
           Frame(R"({"type":"req","req_id":"e","method":"echo","payload":1})"),
       Frame(R"({"type":"reply","req_id":"e","payload":1})"), std::nullopt},
      {"missing req_id answered with an empty one", Frame(R"({"type":"req","method":"empty"})"),
       Frame(R"({"type":"reply","req_id":""})"), std::nullopt},
      {"missing method", Frame(R"({"type":"req","req_id":"m"})"),
       Frame(R"({"type":"reply","req_id":"m","payload":"unnamed"})"), std::nullopt},
      {"keys in another case", Frame(R"({"TYPE":"req","Req_Id":"k","Method":"echo","PAYLOAD":[]})"),
       Frame(R"({"type":"reply","req_id":"k","payload":[]})"), std::nullopt},
      {"app_id and manifest_version not echoed",
       Frame(
           R"({"type":"req","req_id":"v","method":"echo","app_id":"karvo.app","manifest_version":3,"error":"x"})"),
       Frame(R"({"type":"reply","req_id":"v"})"), std::nullopt},
      {"payload compacted and escaped",
       Frame("{\"type\":\"req\",\"req_id\":\"p\",\"method\":\"echo\",\"payload\": { \"q\" : "
             "\"<a&b>\" "
             ", \"n\" : [ 1.50 , \"\\u0041\" ] }\n}"),
       Frame(
           R"({"type":"reply","req_id":"p","payload":{"q":"\u003ca\u0026b\u003e","n":[1.50,"\u0041"]}})"),
       std::nullopt},
      {"payload null kept", Frame(R"({"type":"req","req_id":"z","method":"echo","payload":null})"),
       Frame(R"({"type":"reply","req_id":"z","payload":null})"), std::nullopt},
      {"handler error drops its payload",
       Frame(R"({"type":"req","req_id":"f","method":"fail","payload":{}})"),
       Frame(R"({"type":"err","req_id":"f","error":"boom: it broke"})"), std::nullopt},
      {"handler without payload", Frame(R"({"type":"req","req_id":"e","method":"empty"})"),
       Frame(R"({"type":"reply","req_id":"e"})"), std::nullopt},
      {"method names are case-sensitive", Frame(R"({"type":"req","req_id":"c","method":"ECHO"})"),
       Frame(R"({"type":"err","req_id":"c","error":"method not found: ECHO"})"), std::nullopt},
      {"method null looked up as the empty name",
       Frame(R"({"type":"req","req_id":"n","method":null,"payload":0})"),
       Frame(R"({"type":"reply","req_id":"n","payload":"unnamed"})"), std::nullopt},
      {"answer payload not valid json", Frame(R"({"type":"req","req_id":"b","method":"bad"})"), "",
       "ipc serve: write: ipc: marshal envelope: json: error calling MarshalJSON for type "
       "json.RawMessage: " +
           json::Validate("{not json").error().text},
      {"answer over the limit", Frame(R"({"type":"req","req_id":"1","method":"huge","payload":2})"),
       "", "ipc serve: write: ipc: frame exceeds max size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh connection and a fresh dispatcher, so a row that ends in an error
    // can't disturb the next.
    Outcome got = session(row.input);
    // Compared for failing rows too: answers given before the failure must still have reached the
    // peer.
    EXPECT_EQ(got.answered, row.answered);
    if (row.error) {
      // Stops the test here if the status holds no error, because the next line reads one.
      ASSERT_FALSE(got.status.has_value());
      EXPECT_EQ(got.status.error().text, *row.error);
    } else {
      EXPECT_THAT(got.status, IsOk());
    }
  }
}

TEST(Serve, MissingMethodErrorEndsInColonAndBlank) {
  // The empty dispatcher matters: testDispatcher binds the empty name and would answer this
  // request. The method name is appended even when empty, hence the blank at the end.
  Outcome got = session(Frame(R"({"type":"req","req_id":"1"})"), NewDispatcher());
  EXPECT_TRUE(got.status.has_value());
  EXPECT_EQ(got.answered, Frame(R"({"type":"err","req_id":"1","error":"method not found: "})"));
}

TEST(Serve, ErrorsKeepTheirCause) {
  // The header alone is enough, since the length is judged before the body is waited for.
  Outcome over = session(FrameHeader(MaxFrameSize + 1));
  ASSERT_FALSE(over.status.has_value());
  EXPECT_TRUE(over.status.error().Is(base::Cause::kFrameTooLarge));

  // One body byte of the five announced. With the header that makes 5 bytes in the buffer, past
  // the 4 at which an end of stream counts as a normal departure.
  Outcome cut = session(FrameHeader(5) + "{");
  ASSERT_FALSE(cut.status.has_value());
  EXPECT_TRUE(cut.status.error().Is(base::Cause::kUnexpectedEndOfStream));
}

TEST(Serve, TwoRequestsInOneWriteAreAnsweredInOrder) {
  // Needs no lock: session runs Serve, and so the handler, on the test's own thread.
  std::vector<std::string> seen;
  Dispatcher d = NewDispatcher();
  d.Register("rec", [&seen](const base::Context&, const Envelope& req) {
    seen.push_back(req.ReqID);
    return Answer{.payload = req.Payload};
  });
  // Both frames may come in with a single read. The second then waits in the connection's buffer
  // until the first reply is out, and must be taken from there, as the socket may give no further
  // edge for it.
  Outcome got = session(Frame(R"({"type":"req","req_id":"first","method":"rec","payload":1})") +
                            Frame(R"({"type":"req","req_id":"second","method":"rec","payload":2})"),
                        d);
  EXPECT_TRUE(got.status.has_value());
  EXPECT_EQ(got.answered, Frame(R"({"type":"reply","req_id":"first","payload":1})") +
                              Frame(R"({"type":"reply","req_id":"second","payload":2})"));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(Serve, LargestFramesPassBothWays) {
  // The request body and the answer body are both exactly at the limit.
  const std::string head = R"({"type":"req","req_id":"1","method":"huge","payload":1,"pad":")";
  // The 2 stands for the closing quote and brace. The head is 62 bytes, so 1048512 blanks bring
  // the body to 1048576. At 64 KiB a read, the frame takes at least 17 reads to gather.
  std::string body = head + std::string(MaxFrameSize - head.size() - 2, ' ') + "\"}";
  ASSERT_EQ(body.size(), MaxFrameSize);
  Outcome got = session(Frame(body));
  EXPECT_TRUE(got.status.has_value());
  ASSERT_EQ(got.answered.size(), 4 + MaxFrameSize);
  // The length prefix is big-endian: 0x00100000 is 1048576.
  EXPECT_EQ(got.answered.substr(0, 4), std::string("\x00\x10\x00\x00", 4));
  // These 40 bytes run up to the payload's opening quote; together with the size check they spare
  // a comparison of the whole megabyte.
  EXPECT_EQ(got.answered.substr(4, 40), R"({"type":"reply","req_id":"1","payload":")");
}

TEST(Serve, LaterRegistrationWins) {
  Dispatcher d = NewDispatcher();
  d.Register("m", [](const base::Context&, const Envelope&) { return Answer{.payload = "1"}; });
  d.Register("m", [](const base::Context&, const Envelope&) { return Answer{.payload = "2"}; });
  // The second registration replaces the map entry rather than adding one.
  EXPECT_EQ(d.handlers.size(), 1u);
  Outcome got = session(Frame(R"({"type":"req","req_id":"r","method":"m"})"), d);
  EXPECT_EQ(got.answered, Frame(R"({"type":"reply","req_id":"r","payload":2})"));
}

TEST(Serve, HandlersGetTheServeContextAndTheRequest) {
  auto src = base::WithCancel(base::Context{});
  Dispatcher d = NewDispatcher();
  d.Register("look", [&](const base::Context& ctx, const Envelope& req) {
    // Cancelling here shows the handler got this very context; the loop then stops before reading.
    EXPECT_FALSE(ctx.Done());
    // The handler's context is derived from this source, so cancelling the source ends it as well.
    src.Cancel();
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(req.AppID, "app");
    EXPECT_EQ(req.ManifestVersion, 4);
    return Answer{};
  });
  Outcome got = session(
      Frame(R"({"type":"req","req_id":"1","method":"look","app_id":"app","manifest_version":4})") +
          Frame(R"({"type":"req","req_id":"2","method":"look"})"),
      d, src.context());
  // The first reply still goes out, because the context is checked before a frame is taken and not
  // before a reply is written. The second request gets no answer.
  EXPECT_EQ(got.answered, Frame(R"({"type":"reply","req_id":"1"})"));
  ASSERT_FALSE(got.status.has_value());
  // The context's error is passed on as it is, without the "ipc serve: read" prefix that read
  // failures carry.
  EXPECT_EQ(got.status.error(), base::Canceled());
}

TEST(Serve, EndedContextReturnsWithoutReading) {
  auto src = base::WithCancel(base::Context{});
  src.Cancel();
  auto sp = testing::MakeSocketPair();
  const std::string req = Frame(R"({"type":"req","req_id":"1","method":"echo"})");
  testing::SendAll(sp.peer.Get(), req);
  ::shutdown(sp.peer.Get(), SHUT_WR);  // a Serve that did read would end instead of blocking
  auto st = Serve(src.context(), sp.ours.Get(), testDispatcher());
  ASSERT_THAT(st, HasErrorText("context canceled"));
  EXPECT_TRUE(st.error().Is(base::Cause::kCanceled));
  // The request is still queued in the socket, so Serve looked at the context before its first
  // read.
  EXPECT_EQ(testing::Pending(sp.ours.Get()), req);
  EXPECT_EQ(testing::Pending(sp.peer.Get()), "");
}

TEST(Serve, PeerGoneBeforeTheAnswerIsAWriteError) {
  // SIGPIPE keeps its default action here: were the write to raise it, this test program would die.
  auto sp = testing::MakeSocketPair();
  Dispatcher d = NewDispatcher();
  // Runs inside Serve on this same thread, so the peer is closed after its request was read and
  // before the reply is written.
  d.Register("leave", [&sp](const base::Context&, const Envelope&) {
    sp.peer.Reset();
    return Answer{.payload = "true"};
  });
  testing::SendAll(sp.peer.Get(), Frame(R"({"type":"req","req_id":"1","method":"leave"})"));
  auto st = Serve(base::Context{}, sp.ours.Get(), d);
  // No byte of the reply had gone out, so the failure falls within the 4-byte header and is
  // reported as "write length".
  EXPECT_THAT(st, HasErrorText("ipc serve: write: ipc: write length: broken pipe"));
}

// Parked is a handler that keeps its call open: it answers when the call's context ends (with
// that context's error), or when the test answers it.
struct Parked {
  // Guards respond and ended, which the serving thread writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  // Shared between the context callback and the test, as either may answer. Respond empties itself
  // when called, so a later second call does nothing.
  std::shared_ptr<Respond> respond;
  std::optional<base::Error> ended;  // the call context's error, once it ended
  // Kept as a member so that it lives on after the handler has returned.
  base::Registration watch;

  Handler handler() {
    // Returns without answering, which leaves the connection busy with this call. It captures
    // this, so the Parked must outlive the Serve that uses it.
    return [this](const Call& call, const Envelope&, Respond r) {
      auto shared = std::make_shared<Respond>(std::move(r));
      {
        // The lock is dropped before OnDone is called: the callback takes the same mutex, and
        // would deadlock if it ran at once under it.
        std::lock_guard lock(mu);
        respond = shared;
      }
      cv.notify_all();
      // The context is copied into the callback because the Call is a temporary that ends with the
      // handler's invocation.
      watch = call.ctx.OnDone([this, ctx = call.ctx, shared] {
        {
          std::lock_guard lock(mu);
          ended = ctx.Err();
        }
        cv.notify_all();
        (*shared)(Answer{.error = ctx.Err()});
      });
    };
  }
  // Blocks until a request has reached the handler; false after 20 seconds. The condition is
  // checked before waiting, so a call that came in earlier is not missed.
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return respond != nullptr; });
  }
};

// A peer that has closed its connection can read no answer, so its call is ended at once rather
// than at its deadline; a peer that only stopped writing still gets its answer.
TEST(Serve, APeerThatLeavesEndsItsCallButAHalfCloseWaitsForTheAnswer) {
  enum class Leave { kAfterTheCallStarted, kBeforeTheRequestIsRead, kHalfClose };
  struct Row {
    const char* name;
    Leave leave;
  };
  const Row rows[] = {{"closes while the call waits", Leave::kAfterTheCallStarted},
                      {"closes before its request is read", Leave::kBeforeTheRequestIsRead},
                      {"shuts down writing only", Leave::kHalfClose}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Parked parked;
    Dispatcher d = NewDispatcher();
    d.Register("park", parked.handler());
    auto sp = testing::MakeSocketPair();
    testing::SendAll(sp.peer.Get(), Frame(R"({"type":"req","req_id":"1","method":"park"})"));
    // Whether the loop hears of the hang-up before or after it dispatches the request, the call is
    // cancelled: by dispatch in the first case, by onEvents in the second.
    if (row.leave == Leave::kBeforeTheRequestIsRead) sp.peer.Reset();
    // Serve blocks while the call is parked, so it gets its own thread. The future is declared
    // last and its destructor waits for that thread, so parked, d and sp outlive their use there.
    auto served = std::async(std::launch::async, [&] { return Serve({}, sp.ours.Get(), d); });
    ASSERT_TRUE(parked.WaitEntered());
    if (row.leave == Leave::kAfterTheCallStarted) sp.peer.Reset();
    if (row.leave == Leave::kHalfClose) {
      ::shutdown(sp.peer.Get(), SHUT_WR);
      // Answered well after the loop heard of the half-close.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      {
        // A half-close must not have cancelled the call. The answer after this block comes from
        // the test's thread, so Respond posts it to the connection's loop.
        std::lock_guard lock(parked.mu);
        EXPECT_FALSE(parked.ended.has_value());
      }
      (*parked.respond)(Answer{.payload = "7"});
      // Once the reply is written the connection reads on, finds the end of stream between frames
      // and ends without an error.
      ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_THAT(served.get(), IsOk());
      ::shutdown(sp.ours.Get(), SHUT_RDWR);
      EXPECT_EQ(testing::ReadToEnd(sp.peer.Get()),
                Frame(R"({"type":"reply","req_id":"1","payload":7})"));
      continue;
    }
    ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the call outlived its peer";
    std::lock_guard lock(parked.mu);
    ASSERT_TRUE(parked.ended.has_value());
    EXPECT_EQ(*parked.ended, base::Canceled());
    // The cancelled call still answers, with the context's error, and writing that reply fails
    // because the peer is gone. A pending reply is flushed before the context is looked at again,
    // so the status is the write error and not the cancellation.
    EXPECT_THAT(served.get(), HasErrorText("ipc serve: write: ipc: write length: broken pipe"));
  }
}

TEST(Serve, ResetInsideABodyIsAReadError) {
  // The peer leaves with bytes of ours still unread, so the kernel resets the connection: the
  // read fails with an error of its own, not an end of stream.
  auto sp = testing::MakeSocketPair();
  testing::SendAll(sp.ours.Get(), "unread");
  // The header announces 40 bytes and 7 follow. With the header already buffered, the failure is
  // reported as one in the body.
  testing::SendAll(sp.peer.Get(), FrameHeader(40) + "{\"type\"");
  sp.peer.Reset();
  auto st = Serve(base::Context{}, sp.ours.Get(), testDispatcher());
  ASSERT_THAT(
      st, HasErrorText("ipc serve: read: ipc: read body: " + base::ErrnoError(ECONNRESET).text));
  EXPECT_FALSE(st.error().Is(base::Cause::kEndOfStream));
  EXPECT_FALSE(st.error().Is(base::Cause::kUnexpectedEndOfStream));
}

TEST(DispatchOne, CopiesOnlyTheRequestId) {
  // Each field holds a value of its own, so one wrongly carried over to the answer would show.
  Envelope req{"req", "id", "echo", "app", 9, R"({"a":1})", "ignored"};
  // No loop or socket is involved: the handler answers on this thread before the wait for its
  // answer begins.
  Envelope got = internal::dispatchOne(base::Context{}, testDispatcher(), req);
  EXPECT_EQ(got.Type, "reply");
  EXPECT_EQ(got.ReqID, "id");
  EXPECT_EQ(got.Method, "");
  EXPECT_EQ(got.AppID, "");
  EXPECT_EQ(got.ManifestVersion, 0);
  EXPECT_EQ(got.Payload, R"({"a":1})");
  EXPECT_EQ(got.Error, "");

  // The request still carries its payload, yet the answer must have none, neither the request's
  // nor the one the handler returned beside its error.
  req.Method = "fail";
  got = internal::dispatchOne(base::Context{}, testDispatcher(), req);
  EXPECT_EQ(got.Type, "err");
  EXPECT_EQ(got.ReqID, "id");
  EXPECT_EQ(got.Payload, "");
  EXPECT_EQ(got.Error, "boom: it broke");
  EXPECT_EQ(got.Method, "");
}

}  // namespace
}  // namespace tellwyn::ipc
