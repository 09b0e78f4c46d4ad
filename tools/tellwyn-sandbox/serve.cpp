#include "serve.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace tellwyn::sandbox {
namespace {

constexpr std::size_t kLogBody = 240;

std::string Shorten(std::string_view s) {
  if (s.size() <= kLogBody) return std::string(s);
  return fmt::format("{}... ({} bytes)", s.substr(0, kLogBody), s.size());
}

std::string LocalTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// ProbeBind finds why host:port cannot be bound, with the options the server uses.
std::string ProbeBind(const std::string& host, int port) {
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

}  // namespace

void Configure(httplib::Server& srv) {
  srv.set_tcp_nodelay(true);
  srv.set_socket_options([](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

base::Result<int> Bind(httplib::Server& srv, const std::string& host, int port) {
  int got = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  if (got > 0) return got;
  return base::Fail(base::MakeError(ProbeBind(host, port)));
}

std::string LogLine(const std::string& method, const std::string& target, int status, double millis,
                    std::string_view request, std::string_view answer) {
  std::string line =
      fmt::format("tellwyn-sandbox: {} {} {} {:.2f}ms", method, target, status, millis);
  if (!request.empty()) line += " req=" + Shorten(request);
  if (!answer.empty()) line += " res=" + Shorten(answer);
  return line;
}

void Mount(httplib::Server& srv, Sandbox& sb, bool log) {
  auto handler = [&sb, log](const httplib::Request& r, httplib::Response& res) {
    auto start = std::chrono::steady_clock::now();
    // Route on the path as sent: cpp-httplib's r.path is decoded, which would split "a%2Fb".
    std::string raw = r.target.substr(0, r.target.find('?'));
    HttpRequest h{r.method, raw, {}, {}, r.body};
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
    if (log) {
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      std::string line = LocalTime() + " " +
                         LogLine(r.method, r.target, rep.reset ? 0 : rep.status, ms, r.body,
                                 rep.reset ? "(connection dropped)" : rep.body) +
                         "\n";
      // One write per line keeps lines whole when several connections log at once.
      (void)!::write(2, line.data(), line.size());
    }
  };
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Patch(".*", handler);
  srv.Delete(".*", handler);
}

}  // namespace tellwyn::sandbox
