#include "serve.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "routes.hpp"

namespace tellwyn::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLogBody = 240;
constexpr std::size_t kRecvChunk = std::size_t{16} << 10;
// Descriptors left to everything but connections: the state file, webhook deliveries, the loop.
constexpr int kReservedFds = 128;
// Connections held at most when the descriptor limit allows more: each may hold a partial head
// of up to kMaxHeadBytes, so this also bounds what idle callers can make the sandbox keep.
constexpr int kDefaultMaxConnections = 4096;
// A lingering connection is read in slices of this size, so that one fast sender does not keep
// the loop from the others.
constexpr std::size_t kDiscardChunk = std::size_t{64} << 10;
constexpr int kDiscardSlices = 16;

// shorten hides secrets before cutting, so that a secret cut in two is hidden whole; the size is
// the body's as received.
std::string shorten(std::string_view s) {
  std::string hidden = HideSecrets(s);
  if (hidden.size() <= kLogBody) return hidden;
  return fmt::format("{}... ({} bytes)", hidden.substr(0, kLogBody), s.size());
}

std::string localTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// probeBind finds why host:port cannot be bound, with the options the server uses.
std::string probeBind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string why = "cannot bind";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      why = std::strerror(errno);
      if (errno == EADDRINUSE) why = "address already in use";
    } else if (::listen(fd, 1) != 0) {
      why = errno == EADDRINUSE ? "address already in use" : std::strerror(errno);
    }
    ::close(fd);
    break;
  }
  ::freeaddrinfo(res);
  return why;
}

// Conn is one accepted connection. The loop owns it; while a request runs (kBusy) only the worker
// running it touches it.
struct Conn {
  enum class Phase { kHead, kBusy, kLinger };
  enum class Next { kKeep, kClose, kLinger };

  int fd = -1;
  Phase phase = Phase::kHead;
  Clock::time_point since;     // when it last became free of a request in progress
  Clock::time_point deadline;  // when the loop closes it, outside kBusy
  std::string in;              // read off the socket; in[0, off) has been taken
  std::size_t off = 0;
  std::size_t scanned = 0;  // in[off, scanned) holds no end of head
  int served = 0;
  // Per request, while a worker has it.
  std::size_t taken = 0;  // bytes handed to cpp-httplib
  Clock::time_point readBy;
  bool overLimit = false;
  bool closeAfter = false;
  Next next = Next::kKeep;

  std::size_t Pending() const { return in.size() - off; }
  void Compact() {
    if (off == 0) return;
    in.erase(0, off);
    scanned = scanned > off ? scanned - off : 0;
    off = 0;
  }
  void Release() {
    std::string().swap(in);
    off = scanned = 0;
  }
  // HeadLength is the length of the head at the front of what is pending, 0 while its end has
  // not arrived.
  std::size_t HeadLength() {
    std::size_t from = std::max(off, scanned >= 3 ? scanned - 3 : 0);
    std::size_t end = in.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      scanned = in.size();
      return 0;
    }
    scanned = 0;
    return end + 4 - off;
  }
};

thread_local Conn* tCurrent = nullptr;

// waitFor polls fd for events until deadline; true when it is ready (or hung up or failed, which
// the read or write that follows reports).
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
    if (r > 0) return true;
    if (r == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

void address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// ConnStream is what cpp-httplib reads a request from and writes its answer to: the bytes the
// loop already read, then the socket, up to kMaxRequestBytes per request and the request's
// deadline.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, std::chrono::milliseconds write) : c_(c), write_(write) {}

  bool is_readable() const override {
    return c_.Pending() > 0 || waitFor(c_.fd, POLLIN, c_.readBy);
  }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, Clock::now() + write_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.taken >= kMaxRequestBytes) {
      c_.overLimit = true;
      return -1;
    }
    size = std::min(size, kMaxRequestBytes - c_.taken);
    while (c_.Pending() == 0) {
      c_.in.clear();
      c_.off = c_.scanned = 0;
      if (!waitFor(c_.fd, POLLIN, c_.readBy)) return -1;
      c_.in.resize(kRecvChunk);
      ssize_t n = ::recv(c_.fd, c_.in.data(), c_.in.size(), MSG_DONTWAIT);
      c_.in.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n == 0) return 0;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    std::size_t n = std::min(size, c_.Pending());
    std::memcpy(ptr, c_.in.data() + c_.off, n);
    c_.off += n;
    c_.taken += n;
    return static_cast<ssize_t>(n);
  }

  // write sends all of ptr or fails: cpp-httplib takes a short count from write_format as the end.
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    auto by = Clock::now() + write_;
    while (done < size) {
      if (!waitFor(c_.fd, POLLOUT, by)) return -1;
      ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
  std::chrono::milliseconds write_;
};

// InlineQueue runs each accepted connection's task on the accepting thread: the task only hands
// the connection to the loop.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

int maxConnections(int configured) {
  if (configured > 0) return configured;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return kDefaultMaxConnections;
  }
  long long room = static_cast<long long>(rl.rlim_cur) - kReservedFds;
  return static_cast<int>(std::clamp<long long>(room, 16, kDefaultMaxConnections));
}

}  // namespace

// Loop is the epoll thread that holds every connection between requests, and the workers that
// run requests. Connections reach it from the accepting thread and come back to it from the
// workers through `arrived`.
struct Server::Loop {
  Server& srv;
  const ServerLimits lim;
  const int maxConns;
  int ep = -1;
  int wake = -1;
  std::mutex mu;
  std::vector<Conn*> arrived;  // under mu
  bool stopping = false;       // under mu
  std::atomic<bool> stopped{false};
  httplib::ThreadPool workers;
  // The loop thread's alone.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns;
  int busy = 0;
  std::vector<char> scratch = std::vector<char>(kDiscardChunk);
  std::thread thread;

  Loop(Server& s, ServerLimits l)
      : srv(s),
        lim(l),
        maxConns(maxConnections(l.maxConnections)),
        workers(static_cast<std::size_t>(std::max(1, l.workers))) {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    thread = std::thread([this] { Run(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    stopped = true;
    Wake();
    thread.join();
    workers.shutdown();
    for (Conn* c : arrived) {
      ::close(c->fd);
      delete c;
    }
    ::close(wake);
    ::close(ep);
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Hand gives a connection to the loop: a new one, or one a worker is done with.
  void Hand(Conn* c) {
    {
      std::lock_guard lock(mu);
      arrived.push_back(c);
    }
    Wake();
  }

  void Run() {
    std::vector<epoll_event> events(256);
    auto swept = Clock::now();
    bool shut = false;
    for (;;) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          std::uint64_t v;
          (void)!::read(wake, &v, sizeof v);
          continue;
        }
        Ready(static_cast<Conn*>(events[i].data.ptr), now);
      }
      std::vector<Conn*> got;
      bool stop;
      {
        std::lock_guard lock(mu);
        got.swap(arrived);
        stop = stopping;
      }
      for (Conn* c : got) {
        if (conns.contains(c)) {
          Returned(c, now);
        } else {
          Adopt(c, now);
        }
      }
      if (stop) {
        // Requests in progress end at their next read or write; the rest close now.
        std::vector<Conn*> idle;
        for (auto& [p, c] : conns) {
          if (c->phase != Conn::Phase::kBusy) {
            idle.push_back(p);
          } else if (!shut) {
            ::shutdown(c->fd, SHUT_RDWR);
          }
        }
        shut = true;
        for (Conn* c : idle) Close(c);
        if (busy == 0) break;
      }
      if (now - swept >= std::chrono::milliseconds(100)) {
        Sweep(now);
        swept = now;
      }
    }
  }

  void Arm(Conn* c, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = c;
    if (::epoll_ctl(ep, op, c->fd, &ev) != 0) Close(c);
  }

  void Close(Conn* c) {
    ::close(c->fd);
    conns.erase(c);
  }

  void Adopt(Conn* c, Clock::time_point now) {
    if (stopped || (static_cast<int>(conns.size()) >= maxConns && !Evict())) {
      ::close(c->fd);
      delete c;
      return;
    }
    conns.emplace(c, std::unique_ptr<Conn>(c));
    c->phase = Conn::Phase::kHead;
    c->since = now;
    c->deadline = now + lim.idle;
    Arm(c, EPOLL_CTL_ADD);
  }

  // Evict closes the connection that matters least to make room: one lingering after a refusal,
  // else the one that has waited longest without a request in progress.
  bool Evict() {
    Conn* victim = nullptr;
    auto rank = [](const Conn* c) {
      return std::tuple(c->phase != Conn::Phase::kLinger, c->since);
    };
    for (auto& [p, c] : conns) {
      if (c->phase == Conn::Phase::kBusy) continue;
      if (!victim || rank(p) < rank(victim)) victim = p;
    }
    if (!victim) return false;
    Close(victim);
    return true;
  }

  void Sweep(Clock::time_point now) {
    std::vector<Conn*> expired;
    for (auto& [p, c] : conns) {
      if (c->phase != Conn::Phase::kBusy && c->deadline <= now) expired.push_back(p);
    }
    for (Conn* c : expired) Close(c);
  }

  void Ready(Conn* c, Clock::time_point now) {
    if (c->phase == Conn::Phase::kLinger) {
      Discard(c);
      return;
    }
    bool started = c->Pending() > 0;
    for (;;) {
      c->Compact();
      if (c->Pending() > kMaxHeadBytes) break;
      // Read no further than the end of the longest head allowed: what is read here is kept
      // for as long as the head takes to arrive.
      std::size_t at = c->in.size();
      c->in.resize(at + std::min(kRecvChunk, kMaxHeadBytes + 4 - at));
      ssize_t n = ::recv(c->fd, c->in.data() + at, c->in.size() - at, MSG_DONTWAIT);
      c->in.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) {
        if (std::size_t head = c->HeadLength(); head > 0) {
          if (head > kMaxHeadBytes) break;
          Dispatch(c);
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (c->Pending() == 0) {
          c->Release();
        } else if (!started) {
          c->deadline = now + lim.head;
        }
        Arm(c, EPOLL_CTL_MOD);
        return;
      }
      Close(c);
      return;
    }
    RefuseHead(c, now);
  }

  // RefuseHead answers a head longer than kMaxHeadBytes; the answer is small enough for the
  // socket's buffer, so one send without waiting does.
  void RefuseHead(Conn* c, Clock::time_point now) {
    std::string body =
        Problem(431, fmt::format("request line and headers longer than {} bytes", kMaxHeadBytes))
            .body;
    std::string answer = fmt::format(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    (void)!::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Linger(c, now);
  }

  void Linger(Conn* c, Clock::time_point now) {
    ::shutdown(c->fd, SHUT_WR);
    c->Release();
    c->phase = Conn::Phase::kLinger;
    c->deadline = now + lim.linger;
    Arm(c, EPOLL_CTL_MOD);
  }

  void Discard(Conn* c) {
    for (int i = 0; i < kDiscardSlices; ++i) {
      ssize_t n = ::recv(c->fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Close(c);
      return;
    }
    Arm(c, EPOLL_CTL_MOD);
  }

  void Dispatch(Conn* c) {
    c->phase = Conn::Phase::kBusy;
    ++busy;
    workers.enqueue([this, c] { Serve(c); });
  }

  // Serve runs on a worker: the requests whose heads are in, one after the other.
  void Serve(Conn* c) {
    tCurrent = c;
    ConnStream stream(*c, lim.write);
    for (;;) {
      c->Compact();
      c->taken = 0;
      c->overLimit = c->closeAfter = false;
      c->readBy = Clock::now() + lim.body;
      bool last = ++c->served >= lim.maxRequestsPerConnection || stopped;
      bool closed = false;
      bool ok = srv.process_request(stream, last, closed, nullptr);
      if (c->closeAfter || c->overLimit) {
        c->next = ok ? Conn::Next::kLinger : Conn::Next::kClose;
        break;
      }
      if (!ok || closed || last) {
        c->next = Conn::Next::kClose;
        break;
      }
      if (c->HeadLength() == 0) {
        c->next = Conn::Next::kKeep;
        break;
      }
    }
    tCurrent = nullptr;
    Hand(c);
  }

  void Returned(Conn* c, Clock::time_point now) {
    --busy;
    c->since = now;
    switch (c->next) {
      case Conn::Next::kClose:
        Close(c);
        return;
      case Conn::Next::kLinger:
        Linger(c, now);
        return;
      case Conn::Next::kKeep:
        c->phase = Conn::Phase::kHead;
        c->Compact();
        if (c->Pending() == 0) c->Release();
        c->deadline = now + (c->Pending() > 0 ? lim.head : lim.idle);
        Arm(c, EPOLL_CTL_MOD);
        return;
    }
  }
};

Server::Server(ServerLimits limits) : loop_(std::make_unique<Loop>(*this, limits)) {
  set_tcp_nodelay(true);
  set_socket_options([](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // What the Keep-Alive header promises; the loop keeps the promise.
  set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.idle).count()));
  set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, limits.maxRequestsPerConnection)));
  set_payload_max_length(kMaxBodyBytes);
  new_task_queue = [] { return new InlineQueue; };
}

Server::~Server() { loop_.reset(); }

void Server::CloseAfterAnswer(httplib::Response& res) {
  if (tCurrent) tCurrent->closeAfter = true;
  res.set_header("Connection", "close");
}

bool Server::OverLimit() { return tCurrent && tCurrent->overLimit; }

void Server::ListenBacklog(int n) {
  socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) ::listen(s, n);
}

Listen Server::Listening(std::string host) const {
  Listen at;
  at.host = std::move(host);
  address(svr_sock_, false, at.ip, at.port);
  if (auto ip = NumericIp(at.ip)) at.ip = *ip;
  return at;
}

bool Server::process_and_close_socket(socket_t sock) {
  // Sent at once: cpp-httplib writes headers and body in two sends, which with the client's
  // delayed ACK would cost ~40 ms per kept-alive request.
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto* c = new Conn;
  c->fd = sock;
  loop_->Hand(c);
  return true;
}

base::Result<int> Bind(Server& srv, const std::string& host, int port) {
  int got = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  if (got > 0) {
    srv.ListenBacklog(SOMAXCONN);
    return got;
  }
  return base::Fail(base::MakeError(probeBind(host, port)));
}

std::string LogLine(const std::string& method, const std::string& target, int status, double millis,
                    std::string_view request, std::string_view answer) {
  std::string line = fmt::format("tellwyn-sandbox: {} {} {} {:.2f}ms", method, HideSecrets(target),
                                 status, millis);
  if (!request.empty()) line += " req=" + shorten(request);
  if (!answer.empty()) line += " res=" + shorten(answer);
  return line;
}

namespace {

struct Refusal {
  int status;
  std::string text;
};

std::string tooLarge() {
  return fmt::format("request body larger than {} bytes, the most the sandbox takes",
                     kMaxBodyBytes);
}

bool takesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// jsonType: application/json, with parameters or without (charset=utf-8).
bool jsonType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  return base::EqualFoldAscii(type, kJson);
}

// refusalFor judges a request by its headers, before any of its body is read.
std::optional<Refusal> refusalFor(const httplib::Request& r, const Listen& at) {
  if (r.get_header_value_count("Host") > 1) {
    return Refusal{421, "misdirected request: more than one Host header"};
  }
  std::string host = r.get_header_value("Host");
  if (auto why = RefuseHost(
          r.has_header("Host") ? std::optional<std::string_view>(host) : std::nullopt, at)) {
    return Refusal{421, *why};
  }
  std::uint64_t length = 0;
  if (r.has_header("Content-Length")) {
    std::string v = r.get_header_value("Content-Length");
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      return Refusal{400, "Content-Length is not a byte count: " + v};
    }
  }
  if (length > kMaxBodyBytes) {
    return Refusal{413, fmt::format("request body of {} bytes is larger than {} bytes, the most "
                                    "the sandbox takes",
                                    length, kMaxBodyBytes)};
  }
  // cpp-httplib would not read it, and would take it for the next request.
  if (!takesBody(r.method) && (length > 0 || r.has_header("Transfer-Encoding"))) {
    return Refusal{400, r.method + " requests carry no body here"};
  }
  // A page on any site can make the browser POST text/plain or a form here without asking (no
  // CORS preflight), body or none. Such a request cannot say application/json, so the admin
  // surface asks for it on whatever changes the state. A cross-site DELETE needs a preflight,
  // which the sandbox never grants, so DELETE goes without.
  if (std::string_view(r.target).starts_with(kAdminPrefix) && takesBody(r.method) &&
      r.method != "DELETE" && !jsonType(r.get_header_value("Content-Type"))) {
    return Refusal{415, fmt::format("admin requests that change the sandbox must be sent with "
                                    "Content-Type: application/json, not {:?}",
                                    r.get_header_value("Content-Type"))};
  }
  return std::nullopt;
}

// made reports cpp-httplib's own refusals in the sandbox's error shape.
std::string made(const httplib::Request& r, int status) {
  switch (status) {
    case 400:
      return "malformed HTTP request";
    case 404:
      return r.method + " is not served here";
    case 414:
      return "request target longer than the sandbox takes";
    case 500:
      return "internal error";
    default:
      return fmt::format("HTTP status {}", status);
  }
}

}  // namespace

std::string HideSecrets(std::string_view text) {
  constexpr std::string_view kPrefix = "whsec_", kMember = "\"secret\"";
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i).starts_with(kPrefix)) {
      std::size_t end = i + kPrefix.size();
      while (end < text.size() && word(text[end])) ++end;
      out += kPrefix;
      if (end > i + kPrefix.size()) out += "***";
      i = end;
      continue;
    }
    // A seeded state may hold secrets of any shape: the value of a "secret" member goes too,
    // up to its closing quote or, in a shortened body, the end.
    if (text.substr(i).starts_with(kMember)) {
      std::size_t at = i + kMember.size();
      auto spaces = [&] {
        while (at < text.size() && text[at] == ' ') ++at;
      };
      spaces();
      bool colon = at < text.size() && text[at] == ':';
      if (colon) ++at;
      spaces();
      if (colon && at < text.size() && text[at] == '"') {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        out.append(text.substr(i, at + 1 - i));
        out += text.substr(at + 1).starts_with(kPrefix) ? "whsec_***" : "***";
        i = std::min(end, text.size());
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

void Mount(Server& srv, Sandbox& sb, bool log) {
  auto logLine = [log](const httplib::Request& r, int status, Clock::time_point start,
                       std::string_view body, std::string_view answer) {
    if (!log) return;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::string line =
        localTime() + " " + LogLine(r.method, r.target, status, ms, body, answer) + "\n";
    // One write per line keeps lines whole when several connections log at once.
    (void)!::write(2, line.data(), line.size());
  };
  // refuse answers without the rest of the request, so the connection cannot carry another.
  auto refuse = [logLine](const httplib::Request& r, httplib::Response& res, int status,
                          const std::string& text) {
    Reply p = Problem(status, text);
    res.status = status;
    res.set_content(p.body, "application/json");
    Server::CloseAfterAnswer(res);
    logLine(r, status, Clock::now(), "", p.body);
  };
  auto answer = [&sb, logLine](const httplib::Request& r, httplib::Response& res,
                               const std::string& body, Clock::time_point start) {
    // Route on the path as sent: cpp-httplib's r.path is decoded, which would split "a%2Fb".
    std::string raw = r.target.substr(0, r.target.find('?'));
    HttpRequest h{r.method, raw, {}, {}, body};
    for (const char* name : {"X-Karvo-Caller", "X-Karvo-Timestamp", "X-Karvo-Signature"}) {
      if (r.has_header(name)) h.headers[name] = r.get_header_value(name);
    }
    for (const auto& [k, v] : r.params) h.query.emplace(k, v);  // the first value wins
    Reply rep = sb.Handle(h);
    if (rep.reset) {
      // The answer is cut off after the headers: the client sees the connection drop.
      res.set_content_provider(64, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else {
      res.status = rep.status;
      for (const auto& [k, v] : rep.headers) res.set_header(k, v);
      res.set_content(rep.body, "application/json");
    }
    logLine(r, rep.reset ? 0 : rep.status, start, body,
            rep.reset ? "(connection dropped)" : rep.body);
  };

  auto early = [refuse, &sb](const httplib::Request& r, httplib::Response& res) {
    auto why = refusalFor(r, sb.Listening());
    if (why) refuse(r, res, why->status, why->text);
    return why;
  };
  srv.set_expect_100_continue_handler([early](const httplib::Request& r, httplib::Response& res) {
    auto why = early(r, res);
    return why ? why->status : 100;
  });
  srv.set_pre_routing_handler([early](const httplib::Request& r, httplib::Response& res) {
    return early(r, res) ? httplib::Server::HandlerResponse::Handled
                         : httplib::Server::HandlerResponse::Unhandled;
  });
  // Every answer of 400 and up passes here. Handled makes cpp-httplib set Content-Length on the
  // answers it writes without routing (the 413 of an Expect: 100-continue).
  srv.set_error_handler(httplib::Server::HandlerWithResponse(
      [refuse](const httplib::Request& r, httplib::Response& res) {
        if (Server::OverLimit()) {
          refuse(r, res, 413, tooLarge());
        } else if (res.body.empty()) {
          refuse(r, res, res.status, made(r, res.status));
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  auto plain = [answer](const httplib::Request& r, httplib::Response& res) {
    answer(r, res, r.body, Clock::now());
  };
  // The body is read here, not by cpp-httplib, which would keep all of a chunked or compressed
  // one whatever its size.
  auto reading = [answer, refuse](const httplib::Request& r, httplib::Response& res,
                                  const httplib::ContentReader& read) {
    auto start = Clock::now();
    std::string body;
    // Without either header a request has no body; cpp-httplib would read to the end of the
    // connection.
    if (r.has_header("Content-Length") || r.has_header("Transfer-Encoding")) {
      if (r.is_multipart_form_data()) {
        refuse(r, res, 415, "request bodies are JSON, not multipart/form-data");
        return;
      }
      bool tooBig = false;
      bool ok = read([&](const char* data, std::size_t n) {
        if (n > kMaxBodyBytes - body.size()) {
          tooBig = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (tooBig || Server::OverLimit()) {
        refuse(r, res, 413, tooLarge());
        return;
      }
      if (!ok) {
        refuse(r, res, 400, "the request body could not be read (cut short, malformed or late)");
        return;
      }
    }
    answer(r, res, body, start);
  };
  srv.Get(".*", plain);
  srv.Delete(".*", plain);
  srv.Post(".*", reading);
  srv.Put(".*", reading);
  srv.Patch(".*", reading);
  srv.Delete(".*", reading);
}

}  // namespace tellwyn::sandbox
