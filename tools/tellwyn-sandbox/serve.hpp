// Serving the sandbox over HTTP with cpp-httplib: connections held by an event loop of our own, so
// that idle, slow or oversized callers cannot take the server from the others; socket settings
// that keep kept-alive requests fast and a second sandbox off a busy port; the raw path handed to
// routing; and the request log.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sandbox.hpp"

namespace tellwyn::sandbox {

// kMaxBodyBytes bounds a request body as the routes see it (after chunking and Content-Encoding
// are undone); a larger one is answered 413 without being kept.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{4} << 20;
// kMaxHeadBytes bounds the request line and headers; a longer head is answered 431.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;
// kMaxRequestBytes bounds one request as read off the wire. Chunk-size lines and trailers are not
// body, and cpp-httplib reads them, like the request line, without a bound of its own; twice the
// body limit leaves room for any sane chunking.
inline constexpr std::size_t kMaxRequestBytes = kMaxHeadBytes + 2 * kMaxBodyBytes;

// ServerLimits are the connection limits; the defaults are the sandbox's (README, "Limits").
struct ServerLimits {
  // idle: how long a connection may wait for its next request. Idle connections cost a
  // descriptor and no thread, so this can be generous.
  std::chrono::milliseconds idle{30000};
  // head: from the first byte of a request to the end of its headers; body: from there to the end
  // of its body. Until its headers are complete a request holds no thread.
  std::chrono::milliseconds head{10000};
  std::chrono::milliseconds body{10000};
  // write: how long one write of an answer may wait for the caller to read.
  std::chrono::milliseconds write{5000};
  // linger: after an answer given before the body was read, the rest is read and dropped for this
  // long before closing, so that the caller is not reset before it has read the answer.
  std::chrono::milliseconds linger{2000};
  // workers: threads that run requests, once their headers are in.
  int workers = 64;
  int maxRequestsPerConnection = 1000;
  // maxConnections: open connections at most; 0 takes it from the descriptor limit. When it is
  // reached, the connection that has waited longest without a request in progress is closed to
  // make room, so a new caller is always let in.
  int maxConnections = 0;
};

// Server is cpp-httplib's server with the connections handled here: an epoll loop holds every
// connection between requests and reads each request's headers; only a complete head is handed
// to a worker thread, which runs cpp-httplib's request processing over a stream that enforces the
// limits above. Stop it, and let listen_after_bind return, before it goes.
class Server : public httplib::Server {
 public:
  explicit Server(ServerLimits limits = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // CloseAfterAnswer, called from a handler, ends the connection once the answer is written
  // (after lingering): for an answer given without reading all of the request.
  static void CloseAfterAnswer(httplib::Response& res);
  // OverLimit, called from a handler, says whether reading the request stopped at
  // kMaxRequestBytes.
  static bool OverLimit();
  // ListenBacklog widens the listen queue of a bound server past cpp-httplib's five, so that a
  // burst of connections is not left waiting for the client's SYN retry.
  void ListenBacklog(int n);
  // Listening is where a bound server listens; host is what it was asked to bind to.
  Listen Listening(std::string host) const;

 private:
  bool process_and_close_socket(socket_t sock) override;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// Bind binds srv to host:port (0: any free port) and returns the port; the error says why,
// "address already in use" when another server holds it. Only SO_REUSEADDR is set on the listener
// (cpp-httplib's default SO_REUSEPORT lets a second server share the port).
base::Result<int> Bind(Server& srv, const std::string& host, int port);

// Mount routes every request of srv to sb and enforces kMaxBodyBytes; with log, one line per
// request goes to standard error: time, method, raw path, status, latency, request and answer
// bodies (shortened, webhook secrets hidden). Before any body is read it refuses a request whose
// Host is not a name of sb (421, RefuseHost) and an admin request that changes the state without
// Content-Type: application/json (415), which a web page cannot send without asking first.
void Mount(Server& srv, Sandbox& sb, bool log);

// LogLine is that line without the time in front and without the line feed.
std::string LogLine(const std::string& method, const std::string& target, int status, double millis,
                    std::string_view request, std::string_view answer);

// HideSecrets replaces webhook secrets in text meant for the log: every "whsec_..." token and
// the value of every "secret" member show as whsec_*** (or ***).
std::string HideSecrets(std::string_view text);

}  // namespace tellwyn::sandbox
