#include "ipc/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "ipc/frame.hpp"
#include "loop/loop.hpp"

namespace tellwyn::ipc {

base::Error ErrMethodNotFound() {
  return base::MakeError("method not found", base::Cause::kMethodNotFound);
}

Dispatcher NewDispatcher() { return Dispatcher{}; }

Respond& Respond::operator=(Respond&& o) noexcept {
  if (this != &o) {
    if (fn_) (*this)(Answer{.error = base::MakeError("request dropped unanswered")});
    fn_ = std::move(o.fn_);
  }
  return *this;
}

Respond::~Respond() {
  if (fn_) (*this)(Answer{.error = base::MakeError("request dropped unanswered")});
}

void Respond::operator()(Answer a) {
  Fn fn = std::move(fn_);
  fn_ = nullptr;
  if (fn) fn(std::move(a));
}

Handler Inline(InlineHandler h) {
  return [h = std::move(h)](const Call& call, const Envelope& req, Respond respond) {
    respond(h(call.ctx, req));
  };
}

namespace {

// kReadChunk is what one read asks for. A read that returns less has emptied the socket, so the
// connection waits for the kernel's next edge instead of asking again only to hear EAGAIN.
constexpr std::size_t kReadChunk = 64 << 10;
// A connection keeps at most this much buffer between frames; a larger one was for one big frame.
constexpr std::size_t kKeptBuffer = 64 << 10;

char* scratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kReadChunk]);
  return buf.get();
}

// OutgoingReply is an answer envelope together with the payload it carries already encoded, if any.
struct OutgoingReply {
  Envelope env;
  std::shared_ptr<const std::string> encoded;
};

OutgoingReply replyFor(const std::string& reqID, Answer a) {
  OutgoingReply r;
  r.env.ReqID = reqID;
  if (a.error) {
    r.env.Type = kTypeErr;
    r.env.Error = std::move(a.error->text);
    return r;
  }
  r.env.Type = kTypeReply;
  if (a.encoded && !a.encoded->empty()) {
    r.encoded = std::move(a.encoded);
  } else {
    r.env.Payload = std::move(a.payload);
  }
  return r;
}

OutgoingReply notFound(const Envelope& req) {
  OutgoingReply r;
  r.env.ReqID = req.ReqID;
  r.env.Type = kTypeErr;
  r.env.Error = ErrMethodNotFound().text + ": " + req.Method;
  return r;
}

// Conn is one connection's state on its loop. Between requests it waits for the socket to become
// readable; with a request in hand it reads nothing more until that request's reply is written.
// The socket is watched edge-triggered, for writability only while a reply is held back.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(loop::Loop& l, int fd, const base::Context& ctx, std::shared_ptr<const Dispatcher> d,
       std::move_only_function<void(base::Status)> closed)
      : loop_(l),
        fd_(fd),
        calls_(base::WithCancel(ctx)),
        d_(std::move(d)),
        closed_(std::move(closed)) {}

  void Start() {
    loop_.Hold();
    auto self = shared_from_this();
    auto st = loop_.Watch(fd_, kIdleEvents, [self](std::uint32_t ev) { self->onEvents(ev); });
    if (!st) {
      finish(base::Fail(st.error()));
      return;
    }
    advance();
  }

 private:
  static constexpr std::uint32_t kIdleEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
  static constexpr std::uint32_t kBlockedEvents = kIdleEvents | EPOLLOUT;
  enum class State { kReading, kBusy, kWriting, kClosed };

  void onEvents(std::uint32_t ev) {
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hungUp_ = true;
    if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    // A peer that has closed both directions can never read an answer: the call in flight ends
    // now instead of holding its broker request (and a descriptor) until its deadline. A
    // half-close (RDHUP alone) still waits for its answer.
    if (ev & (EPOLLHUP | EPOLLERR)) {
      peerGone_ = true;
      if (state_ == State::kBusy) calls_.Cancel();
    }
    advance();
  }

  // advance does whatever the connection can do now without waiting.
  void advance() {
    if (advancing_) return;  // a handler answered inside Dispatch; the loop below goes on
    advancing_ = true;
    for (;;) {
      if (state_ == State::kWriting) {
        if (!writable_ || !flushReplies()) break;
        startReading();
        continue;
      }
      if (state_ != State::kReading) break;
      if (!readOne()) break;
    }
    advancing_ = false;
  }

  void startReading() {
    if (state_ != State::kClosed) state_ = State::kReading;
  }

  // readOne takes the next request from what has arrived, reading more while it can, and
  // dispatches it; false when the connection must wait (or has ended).
  bool readOne() {
    for (;;) {
      // The context is looked at before every frame, as a blocking loop would before each read.
      if (auto err = calls_.context().Err()) {
        finish(base::Fail(std::move(*err)));
        return false;
      }
      // A frame already whole in the buffer.
      if (in_.size() >= kFrameHeaderSize) {
        const std::uint32_t n = FrameLength(in_.data());
        if (n == 0) return fail("ipc serve: read", base::MakeError("ipc: zero-length frame"));
        // The body stays unread: the stream is no longer at a frame boundary.
        if (n > MaxFrameSize) return fail("ipc serve: read", ErrFrameTooLarge());
        if (in_.size() >= kFrameHeaderSize + std::size_t{n}) {
          auto env = DecodeEnvelope(std::string_view(in_).substr(kFrameHeaderSize, n));
          consume(kFrameHeaderSize + std::size_t{n});
          if (!env) {
            return fail("ipc serve: read", base::Wrap("ipc: unmarshal envelope", env.error()));
          }
          if (env->Type != kTypeReq) continue;
          dispatch(std::move(*env));
          return state_ != State::kClosed;
        }
      }
      if (!readable_) return false;
      if (!fill()) return false;
    }
  }

  // fill reads what has arrived into the buffer; false when the connection ended or must wait.
  bool fill() {
    char* buf = scratch();
    ssize_t r;
    do {
      r = ::read(fd_, buf, kReadChunk);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      // A short read leaves nothing unread that could go without a new edge, except an end of
      // stream that had arrived before it: that one is read on.
      if (static_cast<std::size_t>(r) < kReadChunk && !hungUp_) readable_ = false;
      in_.append(buf, static_cast<std::size_t>(r));
      return true;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      return false;
    }
    if (r == 0) {
      // A close between frames, or right after a header, is the peer's normal way to leave.
      if (in_.empty() || in_.size() == kFrameHeaderSize) {
        finish({});
        return false;
      }
      if (in_.size() < kFrameHeaderSize)
        return fail("ipc serve: read", base::UnexpectedEndOfStream());
      return fail("ipc serve: read", base::Wrap("ipc: read body", base::UnexpectedEndOfStream()));
    }
    // Only bytes of the frame being read are left in the buffer: with its header in, the body
    // was being read.
    base::Error e = base::ErrnoError(errno);
    if (in_.size() >= kFrameHeaderSize)
      return fail("ipc serve: read", base::Wrap("ipc: read body", e));
    return fail("ipc serve: read", e);
  }

  void consume(std::size_t n) {
    if (n >= in_.size()) {
      in_.clear();
      if (in_.capacity() > kKeptBuffer) std::string().swap(in_);
    } else {
      in_.erase(0, n);
    }
  }

  void dispatch(Envelope req) {
    state_ = State::kBusy;
    auto it = d_->handlers.find(req.Method);
    if (it == d_->handlers.end()) {
      reply(notFound(req));
      return;
    }
    // One request at a time: the id waits here for its answer, so that the answer callback holds
    // no more than the connection (and fits in it without an allocation).
    answeringID_ = req.ReqID;
    // A request that arrived just before its peer left is still handed over (a purchase goes
    // through whatever happens), with a context that has already ended.
    if (peerGone_) calls_.Cancel();
    auto self = shared_from_this();
    Respond respond([self](Answer a) mutable {
      if (self->loop_.InLoop()) {
        self->answered(std::move(a));
        return;
      }
      self->loop_.Post([self, a = std::move(a)]() mutable { self->answered(std::move(a)); });
    });
    it->second(Call{calls_.context(), &loop_}, req, std::move(respond));
  }

  void answered(Answer a) {
    if (state_ != State::kBusy) return;
    reply(replyFor(answeringID_, std::move(a)));
    advance();
  }

  void reply(OutgoingReply r) {
    if (r.encoded) {
      auto head = EncodedReplyHead(r.env, r.encoded->size());
      if (!head) {
        fail("ipc serve: write", head.error());
        return;
      }
      out_ = std::move(*head);
      shared_ = std::move(r.encoded);
      tail_ = 1;
    } else {
      auto frame = EncodeFrame(r.env);
      if (!frame) {
        fail("ipc serve: write", frame.error());
        return;
      }
      out_ = std::move(*frame);
      shared_.reset();
      tail_ = 0;
    }
    written_ = 0;
    state_ = State::kWriting;
  }

  // flushReplies sends what is left of the replies; true once all of it is out.
  bool flushReplies() {
    static const char kClose = '}';
    const std::size_t payload = shared_ ? shared_->size() : 0;
    const std::size_t total = out_.size() + payload + tail_;
    while (written_ < total) {
      iovec iov[3];
      int count = 0;
      std::size_t at = written_;
      auto piece = [&](const char* p, std::size_t len) {
        if (at >= len) {
          at -= len;
          return;
        }
        iov[count++] = {const_cast<char*>(p + at), len - at};
        at = 0;
      };
      piece(out_.data(), out_.size());
      if (shared_) piece(shared_->data(), payload);
      if (tail_) piece(&kClose, 1);
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == ENOTSOCK) w = ::writev(fd_, iov, count);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          writable_ = false;
          if (!watchingOut_ && loop_.Rewatch(fd_, kBlockedEvents)) watchingOut_ = true;
          return false;
        }
        fail("ipc serve: write",
             base::Wrap(written_ < kFrameHeaderSize ? "ipc: write length" : "ipc: write body",
                        base::ErrnoError(errno)));
        return false;
      }
      written_ += static_cast<std::size_t>(w);
    }
    if (watchingOut_) {
      watchingOut_ = false;
      (void)loop_.Rewatch(fd_, kIdleEvents);
    }
    out_.clear();
    if (out_.capacity() > kKeptBuffer) std::string().swap(out_);
    shared_.reset();
    return true;
  }

  bool fail(std::string_view context, const base::Error& e) {
    finish(base::Fail(base::Wrap(context, e)));
    return false;
  }

  void finish(base::Status st) {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    loop_.Unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
    in_.clear();
    out_.clear();
    shared_.reset();
    auto closed = std::move(closed_);
    loop_.Release();
    if (closed) closed(std::move(st));
  }

  loop::Loop& loop_;
  int fd_;
  // The context of this connection's calls: it ends with the process's, or when the peer has
  // gone while a call was in flight.
  base::CancelSource calls_;
  std::shared_ptr<const Dispatcher> d_;
  std::move_only_function<void(base::Status)> closed_;
  State state_ = State::kReading;
  bool advancing_ = false;
  // Edge-triggered readiness as last heard: readable until a read comes back short.
  bool readable_ = true;
  bool writable_ = true;
  bool watchingOut_ = false;
  bool hungUp_ = false;      // the peer has closed its side, or the socket has failed
  bool peerGone_ = false;    // the peer has closed both directions: nobody reads answers
  std::string in_;           // bytes read and not yet taken as a frame
  std::string answeringID_;  // the id of the request in flight
  // The reply being written: out_, then the shared payload, then "}" when tail_ is 1.
  std::string out_;
  std::shared_ptr<const std::string> shared_;
  std::size_t tail_ = 0;
  std::size_t written_ = 0;
};

}  // namespace

void Attach(loop::Loop& l, int fd, base::Context ctx, std::shared_ptr<const Dispatcher> d,
            std::move_only_function<void(base::Status)> closed) {
  std::make_shared<Conn>(l, fd, ctx, std::move(d), std::move(closed))->Start();
}

base::Status Serve(const base::Context& ctx, int fd, const Dispatcher& d) {
  auto l = loop::Loop::New();
  if (!l) return base::Fail(base::Wrap("ipc serve", l.error()));
  // The connection closes its descriptor when it ends; the caller keeps its own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Fail(base::Wrap("ipc serve", base::ErrnoError(errno)));
  int flags = ::fcntl(own, F_GETFL);
  // Non-blocking is a property of the shared open file: the caller's descriptor is set back.
  const bool wasBlocking = flags >= 0 && !(flags & O_NONBLOCK);
  if (wasBlocking) ::fcntl(own, F_SETFL, flags | O_NONBLOCK);
  base::Status result;
  // Not owning: the caller's table outlives this call.
  std::shared_ptr<const Dispatcher> table(&d, [](const Dispatcher*) {});
  loop::Loop& lp = **l;
  // Attached from inside the loop, so that answers given at once are known to be on its thread.
  lp.Post([&] {
    Attach(lp, own, ctx, std::move(table), [&result](base::Status st) { result = std::move(st); });
  });
  lp.StopWhenIdle();
  (*l)->Run();
  if (wasBlocking) ::fcntl(fd, F_SETFL, flags);
  return result;
}

Answer CallAndWait(const Handler& h, const base::Context& ctx, const Envelope& req) {
  std::promise<Answer> done;
  auto answer = done.get_future();
  h(Call{ctx, nullptr}, req, Respond([&done](Answer a) { done.set_value(std::move(a)); }));
  return answer.get();
}

namespace internal {

Envelope dispatchOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req) {
  auto it = d.handlers.find(req.Method);
  OutgoingReply r = it == d.handlers.end() ? notFound(req)
                                           : replyFor(req.ReqID, CallAndWait(it->second, ctx, req));
  if (r.encoded) r.env.Payload = *r.encoded;
  return std::move(r.env);
}

}  // namespace internal

}  // namespace tellwyn::ipc
