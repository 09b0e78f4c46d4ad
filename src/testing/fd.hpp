// Owners for raw descriptors in tests, and the few byte movers tests need on them. A failed ASSERT
// returns from the test body early: a descriptor closed by hand at its end would leak, and keep a
// peer from ever seeing the end of the stream.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.hpp"

namespace tellwyn::testing {

// Fd owns one descriptor and closes it when it goes away; -1 owns nothing.
using Fd = base::UniqueFd;

// SocketPair is two connected Unix sockets: `ours` goes to the code under test, `peer` is the
// side the test plays.
struct SocketPair {
  Fd ours;
  Fd peer;
};

// MakeSocketPair opens a close-on-exec pair; on failure both ends own nothing and the test fails.
inline SocketPair MakeSocketPair(int type = SOCK_STREAM) {
  int fds[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << errno;
    return {};
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

// BoundLoopback is a TCP socket bound to a port of 127.0.0.1 that the kernel chose, not yet
// listening: connecting to it is refused, and while it lives no other socket gets the port.
struct BoundLoopback {
  Fd fd;
  sockaddr_in addr{};
  int port = 0;  // 0 when the bind failed, and the test has failed
};

inline BoundLoopback BindLoopback() {
  BoundLoopback b{Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  b.addr.sin_family = AF_INET;
  b.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof b.addr;
  if (::bind(b.fd.Get(), reinterpret_cast<sockaddr*>(&b.addr), len) != 0 ||
      ::getsockname(b.fd.Get(), reinterpret_cast<sockaddr*>(&b.addr), &len) != 0) {
    ADD_FAILURE() << "bind 127.0.0.1: " << errno;
    return {};
  }
  b.port = ntohs(b.addr.sin_port);
  return b;
}

// Readable tells whether fd has something to read (or its end) within wait.
inline bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// SendAll writes every byte, one send per chunk the socket takes; a failure fails the test.
inline void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      ADD_FAILURE() << "send: " << errno;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
}

// ReadToEnd reads until the other side stops writing.
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Pending returns what is waiting unread on fd, without blocking.
inline std::string Pending(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

}  // namespace tellwyn::testing
