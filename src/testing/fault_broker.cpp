#include "testing/fault_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace tellwyn::testing {

namespace {

struct Request {
  std::string method;
  std::string target;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// readRequest reads one request (head and Content-Length body) from fd, keeping bytes that follow
// it in buf; nothing at the end of the stream, on an error or on a request it cannot frame.
std::optional<Request> readRequest(int fd, std::string& buf) {
  auto fill = [&] {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  const std::string head = buf.substr(0, end);
  std::size_t length = 0;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line =
        head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      if (lower(line.substr(0, colon)) == "content-length") {
        length = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
      } else if (lower(line.substr(0, colon)) == "transfer-encoding") {
        return std::nullopt;  // the app sends whole bodies with a length
      }
    }
    at = next;
  }
  while (buf.size() < end + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  Request r;
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  r.method = head.substr(0, sp1);
  r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  buf.erase(0, end + 4 + length);
  return r;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// resetOnClose makes the coming close(2) send RST instead of FIN.
void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

FaultBroker::FaultBroker() {
  answer_ = [](const std::string&, const std::string&) { return std::string(R"({"ok":true})"); };
  if (!Start()) throw std::runtime_error("fault broker: cannot listen on 127.0.0.1");
}

FaultBroker::~FaultBroker() { Kill(); }

std::string FaultBroker::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t FaultBroker::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FaultBroker::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
}

void FaultBroker::SetMode(Mode m) {
  std::lock_guard lock(mu_);
  mode_ = m;
}

void FaultBroker::SetAnswer(Answer a) {
  std::lock_guard lock(mu_);
  answer_ = std::move(a);
}

void FaultBroker::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

bool FaultBroker::Start() {
  if (listener_ >= 0) return true;
  // The port was free a moment ago, but an outgoing connection may borrow it as its local port
  // meanwhile; such a borrower goes away soon.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd, 1024) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
      listener_ = fd;
      break;
    }
    ::close(fd);
    if (port_ == 0 || std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  {
    std::lock_guard lock(mu_);
    dying_ = false;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void FaultBroker::Kill() {
  if (listener_ < 0) return;
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  ::close(listener_);
  listener_ = -1;
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::unique_lock lock(mu_);
  dying_ = true;
  // Shutting the read side wakes a thread blocked in recv without sending anything; the thread
  // then closes with RST, as the kernel does for a process that dies with a request unanswered.
  for (int fd : conns_) {
    resetOnClose(fd);
    ::shutdown(fd, SHUT_RD);
  }
  cv_.notify_all();
  cv_.wait(lock, [&] { return conns_.empty(); });
}

void FaultBroker::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    conns_.insert(fd);
    // Detached: Kill waits for the set of open connections to empty instead, and a worker does
    // not touch the broker after leaving that set.
    std::thread([this, fd] { serveConn(fd); }).detach();
  }
}

void FaultBroker::serveConn(int fd) {
  std::string buf;
  for (;;) {
    auto req = readRequest(fd, buf);
    if (!req) break;
    std::unique_lock lock(mu_);
    ++requests_;
    cv_.notify_all();
    if (dying_) break;
    const Mode mode = mode_;
    if (mode == Mode::kReset) {
      resetOnClose(fd);
      break;
    }
    if (mode == Mode::kClose) break;
    if (mode == Mode::kSilent) {
      cv_.wait(lock, [&] { return dying_; });
      break;
    }
    if (delay_.count() > 0 && cv_.wait_for(lock, delay_, [&] { return dying_; })) break;
    const Answer answer = answer_;
    lock.unlock();
    const std::string body = answer(req->method, req->target);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!sendAll(fd, reply)) break;
  }
  std::lock_guard lock(mu_);
  ::close(fd);
  conns_.erase(fd);
  cv_.notify_all();
}

}  // namespace tellwyn::testing
