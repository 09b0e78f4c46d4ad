// Test helpers shared by the sandbox's tests: a signing caller, readers of answer members, and a
// raw HTTP connection for the requests a well-behaved client library would not send.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "backend/signer.hpp"
#include "base/text.hpp"
#include "jsonv.hpp"
#include "sandbox.hpp"
#include "testing/fd.hpp"
#include "testing/temp_dir.hpp"
#include "url/url.hpp"

namespace tellwyn::sandbox::testing {

inline const std::string kBase(kDefaultBase);

using ::tellwyn::testing::TempDir;

// Field is a member of a JSON object as text: a string's value, else its JSON.
inline std::string Field(const std::string& body, std::string_view name) {
  auto doc = Parse(body);
  if (!doc || !doc->IsObject()) return "<not an object: " + body + ">";
  const Value* v = Find(*doc, name);
  if (!v) return "<missing " + std::string(name) + ">";
  if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
  return Write(*v);
}

// Caller is one identity with its own signer, as one tellwyn-app would have.
struct Caller {
  backend::Signer sign;
  explicit Caller(const std::string& identityPath) {
    auto s = backend::NewSigner(identityPath);
    EXPECT_TRUE(s.has_value()) << s.error().text;
    sign = *s;
  }
  // Request builds a request under the base path, signed over what it carries. route is the
  // path as sent: escapes in it are decoded for the signature, as the app signs.
  HttpRequest Request(const std::string& method, const std::string& route, std::string body = "",
                      std::map<std::string, std::string> query = {}) const {
    HttpRequest r{method, kBase + route, {}, std::move(query), std::move(body)};
    auto decoded = url::PathUnescape(r.path);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().text;
    for (auto& [k, v] : sign(r.method, decoded.value_or(r.path), r.body)) r.headers[k] = v;
    return r;
  }
};

// RawAnswer is one HTTP answer as read off a connection; status 0 when none came.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// RawConn is a TCP connection to a sandbox on this machine, written and read byte by byte.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_.Get() < 0 || ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect to port " << port << ": " << errno;
    }
  }
  int fd() const { return fd_.Get(); }

  // Send writes all of bytes; false when the sandbox stopped taking them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // Readable says whether an answer (or the end) has started to arrive.
  bool Readable() const {
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Read reads the next answer, its body delimited by Content-Length, waiting at most timeout.
  RawAnswer Read(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        RawAnswer a;
        a.head = buf_.substr(0, end + 2);
        std::size_t length = 0;
        const std::string lower = base::AsciiLower(a.head);
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        }
        if (buf_.size() >= end + 4 + length) {
          a.body = buf_.substr(end + 4, length);
          a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
          buf_.erase(0, end + 4 + length);
          return a;
        }
      }
      if (!fill(until)) return {};
    }
  }

  // WaitClosed says whether the sandbox closes the connection within timeout; what arrives
  // before is dropped.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fill(until)) buf_.clear();
    return closed_;
  }

 private:
  // fill reads what arrives before until; false at the end of the stream or the time.
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_.Get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t r = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
    if (r <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(r));
    return true;
  }

  ::tellwyn::testing::Fd fd_;
  std::string buf_;
  bool closed_ = false;
};

// Nested is a JSON value nested depth levels deep: [[[...]]].
inline std::string Nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace tellwyn::sandbox::testing
