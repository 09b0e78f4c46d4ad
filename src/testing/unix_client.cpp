/*
 * Connects to a Unix stream socket and moves raw bytes or length-prefixed frames over it, for
 * tests that play the client. SendFrame goes through Send, and ReadFrame calls ReadExactly twice,
 * for the header and then the body. The read loops compute a deadline once and poll for what is
 * left of it, so interruptions and partial reads do not extend the wait. The object owns its
 * descriptor, and Close sets it to -1 so that the destructor does not close it again.
 */
#include "testing/unix_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/frame.hpp"
#include "json/json.hpp"
#include "testing/frame.hpp"

namespace tellwyn::testing {

using Clock = std::chrono::steady_clock;

base::Result<std::unique_ptr<UnixClient>> UnixClient::Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, which leaves a zero byte after the path: with Linux's 108-byte
  // sun_path, 107 bytes fit.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", path, errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("connect", path, e));
  }
  return std::unique_ptr<UnixClient>(new UnixClient(fd));
}

UnixClient::~UnixClient() { Close(); }

void UnixClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UnixClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

base::Status UnixClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("send", "", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status UnixClient::SendFrame(std::string_view body) { return Send(Frame(body)); }

base::Result<std::string> UnixClient::ReadExactly(std::size_t n,
                                                  std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::string out;
  out.reserve(n);
  char buf[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // A remainder under 1 ms truncates to 0 and counts as a timeout; a negative value would make
    // poll wait forever.
    if (left.count() <= 0) return base::Fail("timeout");
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return base::Fail(base::ErrnoError("poll", "", errno));
    if (pr == 0) return base::Fail("timeout");
    // Asks for no more than is missing, so bytes of the next frame stay in the socket.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::ErrnoError("recv", "", errno));
    if (r == 0)
      return out.empty() ? base::Fail(base::EndOfStream())
                         : base::Fail(base::UnexpectedEndOfStream());
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

base::Result<std::string> UnixClient::ReadFrame(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  auto header = ReadExactly(ipc::kFrameHeaderSize, timeout);
  if (!header) return header;
  const std::size_t n = ipc::FrameLength(header->data());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  // At least 1 ms, so that a body which has already arrived is read even if the header used up the
  // time.
  auto body = ReadExactly(n, std::max(left, std::chrono::milliseconds(1)));
  // The peer closed between header and body, which is a cut frame and not an orderly end.
  if (!body && body.error().Is(base::Cause::kEndOfStream)) {
    return base::Fail(base::UnexpectedEndOfStream());
  }
  return body;
}

bool UnixClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    // A reset also means the peer is gone; Linux reports one when a Unix socket is closed with
    // unread data.
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool UnixClient::NothingWithin(std::chrono::milliseconds d) {
  pollfd p{fd_, POLLIN, 0};
  int pr;
  do {
    pr = ::poll(&p, 1, static_cast<int>(d.count()));
  } while (pr < 0 && errno == EINTR);
  // poll also returns 1 when the peer hangs up, so only a full timeout gives true.
  return pr == 0;
}

std::string RequestBody(std::string_view id, std::string_view method, std::string_view payload) {
  std::string body =
      R"({"type":"req","req_id":)" + json::Quote(id) + R"(,"method":)" + json::Quote(method);
  // payload goes in unquoted, so it must already be JSON text.
  if (!payload.empty()) body.append(R"(,"payload":)").append(payload);
  body.push_back('}');
  return body;
}

}  // namespace tellwyn::testing
