#include "conn.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/frame.hpp"
#include "json/json.hpp"

namespace tellwyn::tools {

using base::Fail;
using base::Result;

base::Status CheckPeer(const std::string& path, uid_t peer, uid_t self) {
  if (peer == self || peer == 0) return {};
  return Fail("connect " + path + ": the app listening there runs as uid " + std::to_string(peer) +
              ", not as this user (uid " + std::to_string(self) + ") or root; nothing was sent");
}

Result<Conn> Dial(const std::string& path) {
  // A path that cannot be looked at is left to connect, whose errors say more.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return Fail("connect " + path + ": not a socket");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail("socket path too long (" + std::to_string(path.size()) + " bytes): " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Conn c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (c.fd() < 0) return Fail(base::ErrnoError("socket", path, errno));
  if (::connect(c.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    base::Error err = base::ErrnoError("connect", path, e);
    if (e == ENOENT || e == ECONNREFUSED) {
      err.text += " (is tellwyn-app running with this -socket?)";
    }
    return Fail(std::move(err));
  }
  // The credentials are those of the process that listened: they cannot be swapped in after the
  // stat above the way the file can.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(c.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return Fail(base::ErrnoError("peer credentials of", path, errno));
  }
  if (auto ok = CheckPeer(path, peer.uid, ::geteuid()); !ok) return Fail(ok.error());
  return c;
}

namespace {

void setTimeout(int fd, int option, std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

Result<Request> EncodeRequest(const ipc::Envelope& req) {
  auto frame = ipc::EncodeFrame(req);
  if (!frame) {
    if (!frame.error().Is(base::Cause::kFrameTooLarge)) return Fail(frame.error());
    // Only a request being refused pays for encoding it twice, to say by how much it is over.
    auto body = ipc::EncodeEnvelope(req);
    if (!body) return Fail(frame.error());
    return Fail(base::MakeError("request too large to send: " + std::to_string(body->size()) +
                                    " bytes once encoded, a request carries at most " +
                                    std::to_string(ipc::MaxFrameSize),
                                base::Cause::kFrameTooLarge));
  }
  return Request{req.ReqID, req.Method, std::move(*frame)};
}

std::string DurationText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Result<ipc::Envelope> Exchange(const Conn& c, const Request& req, std::chrono::nanoseconds timeout,
                               const Waiting& waiting, int cancelFd) {
  using Clock = std::chrono::steady_clock;
  // Bounds the writes and the reads after the first answer byte, so an app that stalls inside a
  // frame cannot hang the client either.
  setTimeout(c.fd(), SO_SNDTIMEO, timeout);
  setTimeout(c.fd(), SO_RCVTIMEO, timeout);
  if (auto st = ipc::WriteEncodedFrame(c.fd(), req.frame); !st) {
    return Fail(base::Wrap("send request", st.error()));
  }
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  int ticks = 0;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) {
      return Fail("no answer from " + req.method + " within " + DurationText(timeout) +
                  " (raise it with -timeout)");
    }
    auto nextTick = start + std::chrono::seconds(ticks + 1);
    auto until = std::min(deadline, nextTick);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd pfd[2] = {{c.fd(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int n =
        ::poll(pfd, cancelFd < 0 ? 1 : 2, static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30)));
    if (n > 0 && pfd[1].revents != 0) {
      return Fail(base::MakeError(req.method + ": canceled", base::Cause::kCanceled));
    }
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return Fail(base::ErrnoError("poll", "", errno));
    // No tick at the deadline itself: the time-out answer follows at once.
    if (n == 0 && Clock::now() >= nextTick && nextTick < deadline) {
      ++ticks;
      if (waiting) waiting(ticks);
    }
  }
  // The answer has begun to arrive; the rest of the frame follows without waiting for the app.
  auto answer = ipc::ReadFrame(c.fd());
  if (!answer) {
    if (answer.error().Is(base::Cause::kEndOfStream)) {
      return Fail(
          "the app closed the connection without answering (was the payload too large or the "
          "socket not a tellwyn-app?)");
    }
    return Fail(base::Wrap("read answer", answer.error()));
  }
  if (answer->ReqID != req.reqID ||
      (answer->Type != ipc::kTypeReply && answer->Type != ipc::kTypeErr)) {
    return Fail("unexpected answer: type " + json::Quote(answer->Type) + ", req_id " +
                json::Quote(answer->ReqID));
  }
  return std::move(*answer);
}

}  // namespace tellwyn::tools
