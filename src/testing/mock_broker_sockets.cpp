// The mock broker on its own sockets, for the raw and faults options: a plain HTTP/1.1 server with
// one thread per connection, so that failing below HTTP does not depend on what an HTTP library
// allows, and a restart can have the same port again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "testing/mock_broker.hpp"

namespace tellwyn::testing {

namespace {

// readRequest reads one request (head and Content-Length body) from fd, keeping bytes that follow
// it in buf; nothing at the end of the stream, on an error or on a request it cannot frame.
std::optional<RecordedRequest> readRequest(int fd, std::string& buf) {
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
  RecordedRequest r;
  std::size_t length = 0;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line =
        head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      const std::string name = base::AsciiLower(line.substr(0, colon));
      const std::size_t from = line.find_first_not_of(" \t", colon + 1);
      const std::size_t to = line.find_last_not_of(" \t");
      r.headers.emplace(name, from == std::string::npos ? "" : line.substr(from, to - from + 1));
      if (name == "content-length") {
        length = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
      } else if (name == "transfer-encoding") {
        return std::nullopt;  // the app sends whole bodies with a length
      }
    }
    at = next;
  }
  while (buf.size() < end + 4 + length) {
    if (!fill()) return std::nullopt;
  }
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  r.method = head.substr(0, sp1);
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (const std::size_t q = target.find('?'); q != std::string::npos) {
    r.path = target.substr(0, q);
    r.query = target.substr(q + 1);
    r.hasQuery = true;
  } else {
    r.path = target;
  }
  r.body = buf.substr(end + 4, length);
  buf.erase(0, end + 4 + length);
  return r;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// wireReply is the answer as sent: a Content-Length, never chunked.
std::string wireReply(const MockReply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
  return out;
}

// resetOnClose makes the coming close(2) send RST instead of FIN.
void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

void MockBroker::requireFaults(const char* what) const {
  if (!options_.faults) {
    throw std::logic_error(std::string("mock broker: ") + what + " needs the faults option");
  }
}

void MockBroker::SetFault(Fault f) {
  requireFaults("SetFault");
  std::lock_guard lock(mu_);
  fault_ = f;
}

bool MockBroker::Start() {
  if (server_) requireFaults("Start");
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
  thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void MockBroker::Kill() {
  if (server_) requireFaults("Kill");
  if (listener_ < 0) return;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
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

void MockBroker::acceptLoop() {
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
    ++accepted_;
    // Detached: Kill waits for the set of open connections to empty instead, and a worker does
    // not touch the broker after leaving that set.
    std::thread([this, fd] { options_.raw ? serveRawConn(fd) : serveConn(fd); }).detach();
  }
}

void MockBroker::serveConn(int fd) {
  std::string buf;
  for (;;) {
    auto req = readRequest(fd, buf);
    if (!req) break;
    Fault fault;
    {
      // Recorded under the lock that reads the fault, not through record(): a test that sets a
      // fault once it has seen this request arrive sets it for the next one.
      std::unique_lock lock(mu_);
      requests_.push_back(*req);
      ++arrived_;
      cv_.notify_all();
      if (dying_) break;
      fault = fault_;
      if (fault == Fault::kSilent) {
        cv_.wait(lock, [&] { return dying_; });
        break;
      }
    }
    if (fault == Fault::kReset) {
      resetOnClose(fd);
      break;
    }
    if (fault == Fault::kClose) break;
    auto reply = answer(*req);
    if (!reply || base::WriteAll(fd, wireReply(*reply)) != 0) break;
  }
  endConn(fd);
}

void MockBroker::serveRawConn(int fd) {
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (n > 0) record({.raw = std::string(buf, static_cast<std::size_t>(n))});
  base::WriteAll(fd, *options_.raw);
  if (options_.rawReset) resetOnClose(fd);
  endConn(fd);
}

void MockBroker::endConn(int fd) {
  // Counted before the close, so that a client that saw the close also sees the count.
  std::lock_guard lock(mu_);
  ++closed_;
  ::close(fd);
  conns_.erase(fd);
  cv_.notify_all();
}

}  // namespace tellwyn::testing
