#include "ipc/frame.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "testing/fd.hpp"
#include "testing/frame.hpp"
#include "testing/status_matchers.hpp"

using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;

namespace tellwyn::ipc {
namespace {

using testing::Frame;

// readBytes feeds `bytes` to ReadFrame through a socket pair whose peer then stops writing. A
// writer thread keeps frames larger than the socket buffer flowing.
base::Result<Envelope> readBytes(const std::string& bytes, std::string* unread = nullptr) {
  auto sp = testing::MakeSocketPair();
  std::jthread writer([&] {
    testing::SendAll(sp.peer.Get(), bytes);
    ::shutdown(sp.peer.Get(), SHUT_WR);
  });
  auto got = ReadFrame(sp.ours.Get());
  if (unread) *unread = testing::Pending(sp.ours.Get());
  // Ends a writer still blocked on bytes ReadFrame left unread: a fault fails rather than hangs.
  ::shutdown(sp.ours.Get(), SHUT_RDWR);
  writer.join();
  return got;
}

// writeBytes runs WriteFrame and returns its status and every byte that reached the peer.
std::pair<base::Status, std::string> writeBytes(const Envelope& env) {
  auto sp = testing::MakeSocketPair();
  std::string got;
  std::jthread reader([&] { got = testing::ReadToEnd(sp.peer.Get()); });
  auto st = WriteFrame(sp.ours.Get(), env);
  ::shutdown(sp.ours.Get(), SHUT_WR);
  reader.join();
  return {st, got};
}

// bodyOfSize makes a request body of exactly n bytes by padding a text payload.
std::string bodyOfSize(std::size_t n) {
  const std::string head = R"({"type":"req","req_id":"1","method":"m","payload":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

// replyOfSize makes a reply whose encoded body is exactly n bytes.
Envelope replyOfSize(std::size_t n) {
  const std::size_t overhead = std::string(R"({"type":"reply","req_id":"1","payload":""})").size();
  return {.Type = "reply", .ReqID = "1", .Payload = '"' + std::string(n - overhead, 'b') + '"'};
}

TEST(ReadFrame, ReadsOneEnvelopeAndStopsAtItsEnd) {
  std::string unread;
  auto got = readBytes(Frame(R"({"type":"req","req_id":"1","method":"x"})") + "rest", &unread);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Type, "req");
  EXPECT_EQ(got->ReqID, "1");
  EXPECT_EQ(got->Method, "x");
  EXPECT_EQ(unread, "rest");
}

TEST(ReadFrame, Failures) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;
    base::Cause cause;
  };
  const std::string badJson = R"({"type":)";
  const Row rows[] = {
      {"closed before a frame", "", "EOF", base::Cause::kEndOfStream},
      {"closed after 1 header byte", std::string(1, '\0'), "unexpected EOF",
       base::Cause::kUnexpectedEndOfStream},
      {"closed after 3 header bytes", std::string(3, '\0'), "unexpected EOF",
       base::Cause::kUnexpectedEndOfStream},
      {"closed after a whole header", FrameHeader(10), "ipc: read body: EOF",
       base::Cause::kEndOfStream},
      {"closed inside the body", FrameHeader(10) + "{\"ty", "ipc: read body: unexpected EOF",
       base::Cause::kUnexpectedEndOfStream},
      {"closed after a whole first chunk of a longer body",
       FrameHeader(100000) + std::string(4096, ' '), "ipc: read body: unexpected EOF",
       base::Cause::kUnexpectedEndOfStream},
      {"zero length", FrameHeader(0) + "{}", "ipc: zero-length frame", base::Cause::kNone},
      {"zero length without body", FrameHeader(0), "ipc: zero-length frame", base::Cause::kNone},
      {"one byte over the limit", FrameHeader(1048577), "ipc: frame exceeds max size",
       base::Cause::kFrameTooLarge},
      {"largest length field", FrameHeader(0xffffffff), "ipc: frame exceeds max size",
       base::Cause::kFrameTooLarge},
      {"array body", Frame("[]"),
       "ipc: unmarshal envelope: json: cannot unmarshal array into Go value of type ipc.Envelope",
       base::Cause::kNone},
      {"numeric req_id", Frame(R"({"type":"req","req_id":7})"),
       "ipc: unmarshal envelope: json: cannot unmarshal number into Go struct field "
       "Envelope.req_id of type string",
       base::Cause::kNone},
      {"invalid json", Frame(badJson),
       "ipc: unmarshal envelope: " + json::Validate(badJson).error().text, base::Cause::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = readBytes(row.bytes);
    ASSERT_THAT(got, HasErrorText(row.want));
    EXPECT_EQ(got.error().cause, row.cause);
  }
}

// inUse counts heap bytes in use, large (mmap-backed) blocks included.
[[maybe_unused]] std::size_t inUse() {
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A peer that announces the largest frame and then sends a few bytes must not make the reader
// hold a megabyte for it: a thousand such peers would pin a gigabyte.
TEST(ReadFrame, MemoryFollowsTheBytesThatArrivedNotTheAnnouncedLength) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators keep no mallinfo figures";
#else
  auto sp = testing::MakeSocketPair();
  const std::size_t before = inUse();
  std::jthread reader([&] { (void)ReadFrame(sp.ours.Get()); });
  testing::SendAll(sp.peer.Get(), FrameHeader(MaxFrameSize - 1) + std::string(10, ' '));
  // Give the reader time to take in what was sent and block for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t during = inUse();
  ::shutdown(sp.peer.Get(), SHUT_WR);
  reader.join();
  EXPECT_LT(during - std::min(during, before), std::size_t{256 * 1024});
#endif
}

TEST(ReadFrame, NullBodyGivesAnEmptyEnvelope) {
  auto got = readBytes(Frame("null"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Type, "");
  EXPECT_EQ(got->ReqID, "");
}

TEST(ReadFrame, AcceptsTheLargestBody) {
  const std::string body = bodyOfSize(MaxFrameSize);
  ASSERT_EQ(body.size(), 1048576u);
  std::string wire = Frame(body);
  ASSERT_EQ(wire.substr(0, 4), std::string("\x00\x10\x00\x00", 4));
  auto got = readBytes(wire);
  ASSERT_THAT(got, IsOk());
  const std::size_t at = body.find(R"("payload":)") + 10;
  EXPECT_EQ(got->Payload, body.substr(at, body.size() - 1 - at));
  EXPECT_EQ(got->Method, "m");
}

TEST(ReadFrame, RefusesOneByteMoreWithoutReadingTheBody) {
  const std::string body = bodyOfSize(MaxFrameSize + 1);
  std::string wire = Frame(body);
  ASSERT_EQ(wire.substr(0, 4), std::string("\x00\x10\x00\x01", 4));
  // Only a little of the body is sent, so the socket buffer holds all of it and it can be checked
  // that none was consumed.
  std::string unread;
  auto got = readBytes(wire.substr(0, 4 + 100), &unread);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::Cause::kFrameTooLarge));
  EXPECT_EQ(got.error(), ErrFrameTooLarge());
  EXPECT_EQ(unread, body.substr(0, 100));
}

TEST(WriteFrame, PrefixesTheBodyWithItsLengthBigEndian) {
  auto [st, wire] = writeBytes({.Type = "err", .ReqID = "1", .Error = "method not found: x"});
  ASSERT_THAT(st, IsOk());
  const std::string body = R"({"type":"err","req_id":"1","error":"method not found: x"})";
  ASSERT_EQ(body.size(), 57u);
  EXPECT_EQ(wire, std::string("\x00\x00\x00\x39", 4) + body);
}

TEST(WriteFrame, WritesTheLargestBody) {
  Envelope env = replyOfSize(MaxFrameSize);
  auto [st, wire] = writeBytes(env);
  ASSERT_THAT(st, IsOk());
  ASSERT_EQ(wire.size(), 4 + MaxFrameSize);
  EXPECT_EQ(wire.substr(0, 4), std::string("\x00\x10\x00\x00", 4));
  EXPECT_EQ(wire.substr(4), *EncodeEnvelope(env));
}

TEST(WriteFrame, RefusesWithoutWriting) {
  struct Row {
    const char* name;
    Envelope env;
    std::string want;
    base::Cause cause;
  };
  const Row rows[] = {
      {"one byte over the limit", replyOfSize(MaxFrameSize + 1), "ipc: frame exceeds max size",
       base::Cause::kFrameTooLarge},
      {"invalid payload",
       {.Type = "reply", .Payload = "{oops"},
       "ipc: marshal envelope: json: error calling MarshalJSON for type json.RawMessage: " +
           json::Validate("{oops").error().text,
       base::Cause::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [st, wire] = writeBytes(row.env);
    ASSERT_THAT(st, HasErrorText(row.want));
    EXPECT_EQ(st.error().cause, row.cause);
    EXPECT_EQ(wire, "");
  }
}

TEST(WriteFrame, VanishedPeerIsAnErrorNotASignal) {
  // No SIGPIPE disposition is changed here: the write itself must not raise the signal.
  auto sp = testing::MakeSocketPair();
  sp.peer.Reset();
  auto st = WriteFrame(sp.ours.Get(), {.Type = "reply", .ReqID = "1"});
  EXPECT_THAT(st, HasErrorText("ipc: write length: broken pipe"));
}

TEST(WriteFrame, BodyWriteFailureIsReportedAsSuch) {
  // A non-blocking socket nobody reads from takes the 4-byte header but not a body far larger
  // than its buffer: the second write fails after the first succeeded.
  auto sp = testing::MakeSocketPair();
  ASSERT_EQ(::fcntl(sp.ours.Get(), F_SETFL, ::fcntl(sp.ours.Get(), F_GETFL) | O_NONBLOCK), 0);
  auto st = WriteFrame(sp.ours.Get(), replyOfSize(MaxFrameSize));
  EXPECT_THAT(st, HasErrorText("ipc: write body: " + base::ErrnoError(EAGAIN).text));
  EXPECT_EQ(testing::Pending(sp.peer.Get()).substr(0, 4), std::string("\x00\x10\x00\x00", 4));
}

// A reply whose payload the app holds already encoded must reach the peer exactly as WriteFrame
// would have sent it, failures included.
TEST(WriteEncodedReply, SendsWhatWriteFrameSends) {
  struct Row {
    const char* name;
    Envelope env;  // with the payload that goes out encoded
  };
  const Row rows[] = {
      {"small", {.Type = "reply", .ReqID = "h1", .Payload = R"({"a":"\u003c"})"}},
      {"every header member",
       {.Type = "reply",
        .ReqID = "2",
        .Method = "m",
        .AppID = "app",
        .ManifestVersion = -7,
        .Payload = "[1,2]"}},
      {"largest frame", replyOfSize(MaxFrameSize)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [wantSt, want] = writeBytes(row.env);
    ASSERT_THAT(wantSt, IsOk());
    Envelope head = row.env;
    head.Payload.clear();
    auto sp = testing::MakeSocketPair();
    std::string got;
    std::jthread reader([&] { got = testing::ReadToEnd(sp.peer.Get()); });
    auto st = WriteEncodedReply(sp.ours.Get(), head, row.env.Payload);
    ::shutdown(sp.ours.Get(), SHUT_WR);
    reader.join();
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(got, want);
  }
}

TEST(WriteEncodedReply, FailuresReadAsWriteFramesDo) {
  const Envelope head{.Type = "reply", .ReqID = "1"};
  {
    SCOPED_TRACE("one byte over the limit");
    Envelope big = replyOfSize(MaxFrameSize + 1);
    auto sp = testing::MakeSocketPair();
    auto st = WriteEncodedReply(sp.ours.Get(), head, big.Payload);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), ErrFrameTooLarge());
    EXPECT_EQ(testing::Pending(sp.peer.Get()), "");
  }
  {
    SCOPED_TRACE("vanished peer");
    auto sp = testing::MakeSocketPair();
    sp.peer.Reset();
    auto st = WriteEncodedReply(sp.ours.Get(), head, "1");
    EXPECT_THAT(st, HasErrorText("ipc: write length: broken pipe"));
  }
  {
    SCOPED_TRACE("body cut short");
    auto sp = testing::MakeSocketPair();
    ASSERT_EQ(::fcntl(sp.ours.Get(), F_SETFL, ::fcntl(sp.ours.Get(), F_GETFL) | O_NONBLOCK), 0);
    Envelope big = replyOfSize(MaxFrameSize);
    auto st = WriteEncodedReply(sp.ours.Get(), head, big.Payload);
    EXPECT_THAT(st, HasErrorText("ipc: write body: " + base::ErrnoError(EAGAIN).text));
  }
}

TEST(Frames, TravelThroughAPipeToo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  testing::Fd r(fds[0]), w(fds[1]);
  Envelope in{.Type = "req", .ReqID = "7", .Method = "tellwyn.help", .Payload = R"({"a":1})"};
  ASSERT_TRUE(WriteFrame(w.Get(), in).has_value());
  ASSERT_TRUE(WriteFrame(w.Get(), in).has_value());
  w.Reset();
  for (int i = 0; i < 2; ++i) {
    auto got = ReadFrame(r.Get());
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Method, "tellwyn.help");
    EXPECT_EQ(got->Payload, R"({"a":1})");
  }
  auto end = ReadFrame(r.Get());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), base::EndOfStream());
}

}  // namespace
}  // namespace tellwyn::ipc
