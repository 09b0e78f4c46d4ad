// One connection as the app serves it: Attach on a real event loop, fed an arbitrary byte stream
// through a socketpair in pieces, by a peer that may read slowly, half-close or hang up, while the
// handlers answer at once, on a later turn of the loop or from another thread. Whatever the
// schedule, the connection must dispatch and answer exactly what a blocking reader of the same
// bytes finds (ReadFrame is the oracle), in order and byte for byte; it must end exactly once, with
// the error the bytes call for; a call still in flight when its peer closes both directions must
// see its context end; and nothing the connection held may outlive it.
//
// Input: five control bytes, then the stream.
//   [0]  bits 0-1: how the peer ends (End); bit 2: the app's send buffer at its minimum, so
//        replies go out in pieces; bit 3: the peer's send buffer at its minimum, so the peer waits
//        for the app to read; bit 4: the peer reads only when it cannot write; bits 5-7: how much
//        the peer reads at a time
//   [1]  [2]  four chunk sizes, a nibble each, taken in turn
//   [3]  four ways of answering, two bits each, taken in turn by the dispatched requests
//   [4]  bits 0-1: loop turns the peer lets pass after each chunk; bits 2-7: after which chunk a
//        peer that hangs up closes
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "check.hpp"
#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"
#include "ipc/server.hpp"
#include "json/json.hpp"
#include "loop/loop.hpp"

namespace {

using namespace tellwyn;
using base::Cause;

constexpr std::size_t kControl = 5;
// Inputs beyond this are left alone: the oracle's socket must take the whole stream at once.
constexpr std::size_t kMaxStream = 64 << 10;
constexpr std::size_t kNoFault = static_cast<std::size_t>(-1);

constexpr std::array<std::size_t, 16> kChunkSizes = {1,  2,  3,  4,  5,   6,   7,    8,
                                                     11, 16, 23, 64, 100, 256, 1024, 4096};
constexpr std::array<std::size_t, 8> kReadSizes = {64 << 10, 1, 3, 16, 64, 256, 1024, 4096};

enum class End : std::uint8_t {
  kHalfCloseWhenAnswered,  // shuts its sending side once every reply is in, then reads to the end
  kCloseWhenAnswered,      // closes once every reply is in
  kHalfCloseAtOnce,        // shuts its sending side after its last byte, then reads to the end
  kHangUp,                 // closes after a given chunk, waiting for nothing
};

// How a handler gives its answer.
enum class When : std::uint8_t { kAtOnce, kNextTurn, kThreeTurns, kOtherThread };

bool sameEnvelope(const ipc::Envelope& a, const ipc::Envelope& b) {
  return a.Type == b.Type && a.ReqID == b.ReqID && a.Method == b.Method && a.AppID == b.AppID &&
         a.ManifestVersion == b.ManifestVersion && a.Payload == b.Payload && a.Error == b.Error;
}

// Oracle is what the blocking reader makes of a whole stream.
struct Oracle {
  std::vector<ipc::Envelope> reqs;  // the requests before the first fault, in order
  base::Error last;                 // what ended the reading
  // How many bytes must have arrived for the fault to show; kNoFault when only the end of the
  // stream shows it (a cut frame) or there is none.
  std::size_t faultEnd = kNoFault;
  bool Clean() const { return last.Is(Cause::kEndOfStream); }
};

std::optional<Oracle> readAll(std::string_view stream) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
  for (std::size_t off = 0; off < stream.size();) {
    const ssize_t w = ::send(sv[0], stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    FUZZ_CHECK(w > 0, "the oracle's socket refused the stream");
    off += static_cast<std::size_t>(w);
  }
  ::shutdown(sv[0], SHUT_WR);
  Oracle o;
  std::size_t pos = 0;
  for (;;) {
    auto env = ipc::ReadFrame(sv[1]);
    if (!env) {
      o.last = env.error();
      break;
    }
    pos += ipc::kFrameHeaderSize + ipc::FrameLength(stream.data() + pos);
    if (env->Type == ipc::kTypeReq) o.reqs.push_back(std::move(*env));
  }
  const std::string_view rest = stream.substr(pos);
  if (!o.Clean() && rest.size() >= ipc::kFrameHeaderSize) {
    const std::uint32_t n = ipc::FrameLength(rest.data());
    if (n == 0 || n > ipc::MaxFrameSize) {
      o.faultEnd = pos + ipc::kFrameHeaderSize;
    } else if (rest.size() >= ipc::kFrameHeaderSize + n) {
      o.faultEnd = pos + ipc::kFrameHeaderSize + n;
    }
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return o;
}

// The handlers, by method. Any other method is not found. "hold" keeps its call until the peer has
// sent everything or cannot send more (or the call's context ends), so that a peer may hang up
// while the call is in flight.
enum class Kind { kEcho, kShared, kFail, kDrop, kHold, kNone };

Kind kindOf(std::string_view method) {
  if (method == "echo") return Kind::kEcho;
  if (method == "shared") return Kind::kShared;
  if (method == "fail") return Kind::kFail;
  if (method == "drop") return Kind::kDrop;
  if (method == "hold") return Kind::kHold;
  return Kind::kNone;
}

// expectedReply is the envelope the app owes a request, by what each handler answers.
ipc::Envelope expectedReply(const ipc::Envelope& req) {
  ipc::Envelope r;
  r.ReqID = req.ReqID;
  switch (kindOf(req.Method)) {
    case Kind::kEcho:
    case Kind::kShared:
    case Kind::kHold:
      r.Type = ipc::kTypeReply;
      r.Payload = req.Payload;
      break;
    case Kind::kFail:
      r.Type = ipc::kTypeErr;
      r.Error = "refused " + req.ReqID;
      break;
    case Kind::kDrop:
      r.Type = ipc::kTypeErr;
      r.Error = "request dropped unanswered";
      break;
    case Kind::kNone:
      r.Type = ipc::kTypeErr;
      r.Error = "method not found: " + req.Method;
      break;
  }
  return r;
}

// The other threads handlers answer from; kept across inputs, as starting a thread per answer
// would cost more than the rest of a run.
loop::WorkPool& helpers() {
  static loop::WorkPool pool(2);
  return pool;
}

// A run that spins without returning to its loop escapes the loop's own timer; a thread of its
// own ends such a run instead, so that the engine keeps the input. Steady-clock seconds, 0
// between runs.
std::atomic<std::int64_t> runDeadline{0};

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Watchdog {
  Watchdog();
  ~Watchdog() { runDeadline = 0; }
};

Watchdog::Watchdog() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::int64_t deadline = runDeadline.load();
        FUZZ_CHECK(deadline == 0 || nowSeconds() <= deadline,
                   "an input ran for 30 s without returning to its loop");
      }
    }).detach();
  });
  runDeadline = nowSeconds() + 30;
}

// Answers being given on a helper thread. Not a member of the run: the last helper still touches
// it after the run may have ended.
std::atomic<int> offLoop{0};

int lowestFreeFd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

struct Session {
  // From the control bytes.
  End end = End::kHalfCloseWhenAnswered;
  bool slowReader = false;
  std::size_t readSize = 0;
  std::array<std::size_t, 4> chunkSizes{};
  std::array<When, 4> when{};
  int pauseAfterChunk = 0;
  std::size_t hangUpAfter = 0;

  std::string_view stream;
  Oracle oracle;
  std::vector<std::string> expectedFrames;  // one per request of the oracle
  std::vector<std::size_t> replyBytesBefore;
  std::vector<std::size_t> handled;  // the requests a handler sees: those of a known method

  std::unique_ptr<loop::Loop> loop;
  std::shared_ptr<ipc::Dispatcher> table;
  int serverFd = -1;

  // The connection's side.
  int closedCalls = 0;
  base::Status status;
  std::size_t dispatched = 0;
  std::atomic<std::size_t> answered{0};

  // The peer's side.
  int peer = -1;
  bool peerDone = false;
  bool kicked = false;
  int pause = 0;
  std::size_t sent = 0;
  std::size_t chunkEnd = 0;
  std::size_t chunks = 0;
  bool writeDead = false;
  bool writeBlocked = false;  // the last send found no room: the connection is not reading
  bool shut = false;
  bool closing = false;
  bool eof = false;
  std::size_t received = 0;
  std::string got;
  std::size_t repliesRead = 0;

  bool Strict() const { return end != End::kHangUp; }
  bool WritingDone() const { return sent == stream.size() || writeDead; }

  std::string Describe() const {
    return "end " + std::to_string(static_cast<int>(end)) + ", sent " + std::to_string(sent) +
           " of " + std::to_string(stream.size()) + ", fault at " +
           (oracle.faultEnd == kNoFault ? std::string("none") : std::to_string(oracle.faultEnd)) +
           ", oracle: " + oracle.last.text + ", replies " + std::to_string(repliesRead) + " of " +
           std::to_string(expectedFrames.size()) + ", dispatched " + std::to_string(dispatched) +
           ", answered " + std::to_string(answered.load()) + ", closed " +
           std::to_string(closedCalls) +
           (status ? std::string() : " (" + status.error().text + ")");
  }

  // The server may close only once it has seen the bytes that make the stream faulty, or once
  // the peer has stopped sending.
  void CheckServerMayHaveGone(const char* what) {
    FUZZ_CHECK(shut || (oracle.faultEnd != kNoFault && sent >= oracle.faultEnd),
               std::string(what) + " before the stream gave a reason: " + Describe());
  }

  // --- the peer ---

  void Kick() {
    if (kicked || peerDone) return;
    kicked = true;
    loop->Post([this] { Step(); });
  }

  void Step() {
    kicked = false;
    if (peerDone) return;
    if (pause > 0) {
      --pause;
      Kick();
      return;
    }
    if (closing) {
      Finish();
      return;
    }
    bool progress = false;
    if (!slowReader || WritingDone()) progress = TryRead();
    if (!progress && !WritingDone()) progress = TryWrite();
    if (!progress && slowReader && !WritingDone()) progress = TryRead();
    if (!progress) progress = MaybeFinish();
    if (progress) Kick();
  }

  bool TryWrite() {
    if (chunkEnd == sent) {
      chunkEnd = std::min(stream.size(), sent + chunkSizes[chunks % chunkSizes.size()]);
    }
    const ssize_t w =
        ::send(peer, stream.data() + sent, chunkEnd - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) return false;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writeBlocked = true;
        return false;
      }
      FUZZ_CHECK(errno == EPIPE || errno == ECONNRESET,
                 "peer send: " + base::ErrnoError(errno).text);
      CheckServerMayHaveGone("the connection stopped reading");
      writeDead = true;
      return true;
    }
    sent += static_cast<std::size_t>(w);
    writeBlocked = false;
    if (sent == chunkEnd) {
      ++chunks;
      pause = pauseAfterChunk;
      if (end == End::kHangUp && chunks >= hangUpAfter) closing = true;
    }
    // Without a pause, the end follows the last bytes before the connection's next turn, so
    // that it may learn of both from one wake-up.
    if (pause == 0 && end == End::kHalfCloseAtOnce && sent == stream.size()) {
      ::shutdown(peer, SHUT_WR);
      shut = true;
    }
    if (pause == 0 && closing) Finish();
    return true;
  }

  bool TryRead() {
    if (eof) return false;
    static char buf[kReadSizes[0]];
    const ssize_t r = ::recv(peer, buf, readSize, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
      // The connection closed with bytes of ours unread: an end, told the hard way.
      FUZZ_CHECK(errno == ECONNRESET, "peer recv: " + base::ErrnoError(errno).text);
    }
    if (r <= 0) {
      CheckServerMayHaveGone("the connection ended");
      FUZZ_CHECK(got.empty(), "the stream of replies ends inside a frame: " + Describe());
      // Nothing is left to be answered: the connection wrote every reply it owed before closing.
      FUZZ_CHECK(repliesRead == expectedFrames.size(), "replies missing at the end: " + Describe());
      eof = true;
      return true;
    }
    received += static_cast<std::size_t>(r);
    got.append(buf, static_cast<std::size_t>(r));
    TakeReplies();
    return true;
  }

  void TakeReplies() {
    while (got.size() >= ipc::kFrameHeaderSize) {
      const std::uint32_t n = ipc::FrameLength(got.data());
      FUZZ_CHECK(n >= 1 && n <= ipc::MaxFrameSize, "a reply frame of length " + std::to_string(n));
      if (got.size() < ipc::kFrameHeaderSize + n) return;
      const std::string_view frame = std::string_view(got).substr(0, ipc::kFrameHeaderSize + n);
      const std::string_view body = frame.substr(ipc::kFrameHeaderSize);
      auto env = ipc::DecodeEnvelope(body);
      FUZZ_CHECK(env.has_value(), "a reply that is no envelope: " + std::string(body));
      FUZZ_CHECK(repliesRead < expectedFrames.size(),
                 "a reply beyond the requests: " + std::string(body));
      // Compared as bytes: the frame WriteFrame would send for the reply the request is owed.
      FUZZ_CHECK(frame == expectedFrames[repliesRead],
                 "reply " + std::to_string(repliesRead) + " is " + std::string(body) + ", not " +
                     expectedFrames[repliesRead].substr(ipc::kFrameHeaderSize));
      ++repliesRead;
      got.erase(0, ipc::kFrameHeaderSize + n);
    }
  }

  bool MaybeFinish() {
    if (eof) {
      Finish();
      return false;
    }
    if (!WritingDone()) return false;
    const bool answeredAll = repliesRead == expectedFrames.size();
    switch (end) {
      case End::kHalfCloseWhenAnswered:
        if (!answeredAll || shut) return false;
        break;
      case End::kCloseWhenAnswered:
        if (!answeredAll) return false;
        Finish();
        return false;
      case End::kHalfCloseAtOnce:
        if (shut) return false;
        break;
      case End::kHangUp:
        Finish();
        return false;
    }
    ::shutdown(peer, SHUT_WR);
    shut = true;
    return true;
  }

  void Finish() {
    if (peerDone) return;
    peerDone = true;
    loop->Unwatch(peer);
    ::close(peer);
    peer = -1;
    loop->Release();
  }

  // --- the handlers ---

  void OnDispatch(const ipc::Call& call, const ipc::Envelope& req) {
    FUZZ_CHECK(loop->InLoop() && call.loop == loop.get(), "a handler called off its loop");
    FUZZ_CHECK(dispatched < handled.size(), "a request dispatched that the stream does not hold: " +
                                                req.ReqID + " " + Describe());
    const std::size_t index = handled[dispatched];
    FUZZ_CHECK(
        sameEnvelope(req, oracle.reqs[index]),
        "request " + std::to_string(index) + " dispatched as " + req.ReqID + " " + req.Method);
    // One request at a time, and each reply wholly written before the next request is taken.
    FUZZ_CHECK(answered.load() == dispatched, "a request dispatched while another is in flight");
    if (peer >= 0) {
      int queued = 0;
      FUZZ_CHECK(::ioctl(peer, SIOCINQ, &queued) == 0, "SIOCINQ");
      FUZZ_CHECK(received + static_cast<std::size_t>(queued) == replyBytesBefore[index],
                 "request " + std::to_string(index) + " taken with " +
                     std::to_string(received + static_cast<std::size_t>(queued)) +
                     " reply bytes written, not " + std::to_string(replyBytesBefore[index]));
    }
    ++dispatched;
  }

  void Handle(Kind kind, const ipc::Call& call, const ipc::Envelope& req, ipc::Respond respond) {
    OnDispatch(call, req);
    if (kind == Kind::kHold) {
      Held(std::move(respond), call.ctx, ipc::Answer{.payload = req.Payload}, 0);
      return;
    }
    const When w = when[(dispatched - 1) % when.size()];
    // A payload given together with an error must be dropped.
    ipc::Answer a{.payload = req.Payload};
    if (kind == Kind::kFail) a.error = base::MakeError("refused " + req.ReqID);
    if (kind == Kind::kShared) {
      auto compact = req.Payload.empty() ? std::string() : json::Compact(req.Payload).value();
      a = ipc::Answer{.encoded = std::make_shared<const std::string>(std::move(compact))};
    }
    auto give = [this, kind](ipc::Respond r, ipc::Answer ans) {
      ++answered;
      if (kind == Kind::kDrop) return;  // r goes out of scope unanswered
      r(std::move(ans));
    };
    switch (w) {
      case When::kAtOnce:
        give(std::move(respond), std::move(a));
        return;
      case When::kNextTurn:
      case When::kThreeTurns:
        Later(w == When::kNextTurn ? 1 : 3,
              [give, r = std::move(respond), a = std::move(a)]() mutable {
                give(std::move(r), std::move(a));
              });
        return;
      case When::kOtherThread:
        ++offLoop;
        helpers().Submit([give, r = std::move(respond), a = std::move(a)]() mutable {
          give(std::move(r), std::move(a));
          if (--offLoop == 0) offLoop.notify_all();
        });
        return;
    }
  }

  // Held looks once a turn whether the held call may be answered. A peer that closed both
  // directions can read no answer, so the call's context must end within a turn or two of it.
  void Held(ipc::Respond r, const base::Context& ctx, ipc::Answer a, int turnsSinceGone) {
    if (peerDone) {
      FUZZ_CHECK(ctx.Done() || turnsSinceGone < 2,
                 "a call in flight outlived its peer's close: " + Describe());
      ++turnsSinceGone;
    }
    // A peer that cannot send more waits for this answer, as the connection reads nothing while
    // a call is in flight.
    if (ctx.Done() || writeBlocked || (Strict() && WritingDone())) {
      ++answered;
      r(std::move(a));
      return;
    }
    loop->Post([this, r = std::move(r), ctx, a = std::move(a), turnsSinceGone]() mutable {
      Held(std::move(r), ctx, std::move(a), turnsSinceGone);
    });
  }

  void Later(int turns, loop::Task t) {
    if (turns == 0) {
      t();
      return;
    }
    loop->Post([this, turns, t = std::move(t)]() mutable { Later(turns - 1, std::move(t)); });
  }

  void OnClosed(base::Status st) {
    FUZZ_CHECK(loop->InLoop(), "closed called off the loop");
    ++closedCalls;
    FUZZ_CHECK(closedCalls == 1, "closed called twice");
    errno = 0;
    FUZZ_CHECK(::fcntl(serverFd, F_GETFD) == -1 && errno == EBADF,
               "closed called with the descriptor still open");
    status = std::move(st);
  }
};

int sndbufMin(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kControl || size - kControl > kMaxStream) return 0;
  const int freeFd = lowestFreeFd();
  const Watchdog watchdog;

  Session s;
  s.end = static_cast<End>(data[0] & 3);
  const bool smallAppBuffer = data[0] & 4;
  const bool smallPeerBuffer = data[0] & 8;
  s.slowReader = data[0] & 16;
  s.readSize = kReadSizes[data[0] >> 5];
  s.chunkSizes = {kChunkSizes[data[1] & 15], kChunkSizes[data[1] >> 4], kChunkSizes[data[2] & 15],
                  kChunkSizes[data[2] >> 4]};
  for (std::size_t i = 0; i < s.when.size(); ++i) {
    s.when[i] = static_cast<When>((data[3] >> (2 * i)) & 3);
  }
  s.pauseAfterChunk = data[4] & 3;
  s.hangUpAfter = data[4] >> 2;
  s.closing = s.end == End::kHangUp && s.hangUpAfter == 0;
  s.stream = std::string_view(reinterpret_cast<const char*>(data) + kControl, size - kControl);

  auto oracle = readAll(s.stream);
  if (!oracle) return 0;
  s.oracle = std::move(*oracle);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < s.oracle.reqs.size(); ++i) {
    auto frame = ipc::EncodeFrame(expectedReply(s.oracle.reqs[i]));
    FUZZ_CHECK(frame.has_value(), frame.error().text);
    s.replyBytesBefore.push_back(bytes);
    bytes += frame->size();
    s.expectedFrames.push_back(std::move(*frame));
    if (kindOf(s.oracle.reqs[i].Method) != Kind::kNone) s.handled.push_back(i);
  }

  auto l = loop::Loop::New();
  if (!l) return 0;
  s.loop = std::move(*l);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return 0;
  s.serverFd = sv[0];
  s.peer = sv[1];
  if (smallAppBuffer) sndbufMin(s.serverFd);
  if (smallPeerBuffer) sndbufMin(s.peer);

  s.table = std::make_shared<ipc::Dispatcher>();
  for (Kind k : {Kind::kEcho, Kind::kShared, Kind::kFail, Kind::kDrop, Kind::kHold}) {
    const char* name = k == Kind::kEcho     ? "echo"
                       : k == Kind::kShared ? "shared"
                       : k == Kind::kFail   ? "fail"
                       : k == Kind::kDrop   ? "drop"
                                            : "hold";
    s.table->Register(name, ipc::Handler([&s, k](const ipc::Call& call, const ipc::Envelope& req,
                                                 ipc::Respond respond) {
                        s.Handle(k, call, req, std::move(respond));
                      }));
  }

  loop::Loop& lp = *s.loop;
  lp.Post([&] {
    ipc::Attach(lp, s.serverFd, base::Context{}, s.table,
                [&s](base::Status st) { s.OnClosed(std::move(st)); });
    lp.Hold();  // the peer's
    auto st = lp.Watch(s.peer, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                       [&s](std::uint32_t) { s.Kick(); });
    FUZZ_CHECK(st.has_value(), st.error().text);
    s.Kick();
  });
  // A connection that neither answers nor ends would hang the run; say where it stood instead.
  lp.At(loop::Clock::now() + std::chrono::seconds(10),
        [&s] { FUZZ_CHECK(false, "stalled: " + s.Describe()); });
  lp.StopWhenIdle();
  lp.Run();
  for (int n = offLoop.load(); n != 0; n = offLoop.load()) offLoop.wait(n);
  // Answers posted by helpers after the loop went idle would run now.
  lp.StopWhenIdle();
  lp.Run();

  FUZZ_CHECK(s.peerDone, "the loop stopped under the peer: " + s.Describe());
  FUZZ_CHECK(s.closedCalls == 1, "the loop stopped with the connection open: " + s.Describe());
  // Bytes that make the stream faulty, once delivered, end the connection with an error.
  if (s.oracle.faultEnd != kNoFault && s.sent >= s.oracle.faultEnd) {
    FUZZ_CHECK(!s.status, "a faulty stream ended without an error: " + s.Describe());
  }
  if (s.Strict()) {
    FUZZ_CHECK(s.repliesRead == s.expectedFrames.size(), s.Describe());
    FUZZ_CHECK(s.dispatched == s.handled.size(), s.Describe());
    if (s.oracle.Clean()) {
      FUZZ_CHECK(s.status.has_value(), "a clean stream ended with an error: " + s.Describe());
    } else {
      FUZZ_CHECK(!s.status && s.status.error() == base::Wrap("ipc serve: read", s.oracle.last),
                 s.Describe());
    }
  } else if (s.status) {
    // A peer that hangs up may cut the stream anywhere; a clean end still needs a clean cut.
    auto cut = readAll(s.stream.substr(0, s.sent));
    FUZZ_CHECK(cut && cut->Clean(), "a cut stream ended without an error: " + s.Describe());
  }

  s.loop.reset();
  // The connection is gone with its loop: nothing it captured is left holding the table.
  FUZZ_CHECK(s.table.use_count() == 1, "the connection outlived its loop");
  FUZZ_CHECK(lowestFreeFd() == freeFd, "a descriptor leaked: " + s.Describe());
  return 0;
}
