// The stand-in broker every test uses: a server on 127.0.0.1 at a free port that keeps each request
// as it arrived on the wire and answers by rules the test sets. It speaks HTTP/1.1 (cpp-httplib),
// over TLS when given a certificate (see TestCA), or, in raw mode, writes fixed bytes no HTTP
// server would send. It counts the connections it accepted and those still open, and can hold
// its answers until a number of requests has arrived, so that a burst needs a connection each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tellwyn::testing {

// HeaderLess orders header names without regard to case, so a lookup may spell them either way.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // the raw request target before "?", escapes kept
  std::string query;  // the raw text after "?", "" when there is none
  bool hasQuery = false;
  std::multimap<std::string, std::string, HeaderLess> headers;  // names lower-cased
  std::string body;
  // raw is what a raw-mode broker read from the connection; nothing else is filled then.
  std::string raw;

  // Target is the request target as on the request line.
  std::string Target() const { return hasQuery ? path + "?" + query : path; }
  // Header returns the first value of a header (name in any case), or nothing.
  std::optional<std::string> Header(const std::string& name) const;
};

struct MockReply {
  int status = 200;
  std::string body = "{}";
  // contentType "": the broker sets no Content-Type (meant for answers without a body).
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // sent besides the usual ones
  // stream, when set, sends the answer chunked instead of body: each call gets the number of
  // bytes sent so far and returns the next piece; "" ends the answer. A stream that never returns
  // "" ends when the client goes away.
  std::function<std::string(std::size_t offset)> stream;
  // hang: never answer; the handler waits until the broker is released or destroyed.
  bool hang = false;
};

// Redirect answers with status and a Location header and no body.
MockReply Redirect(std::string location, int status = 302);

// RawExchange connects to 127.0.0.1:port, sends text and returns everything read until the peer
// closes, or "<no connection>".
std::string RawExchange(int port, std::string_view text);

struct MockBrokerOptions {
  // certFile and keyFile (PEM) make the broker speak HTTPS.
  std::string certFile, keyFile;
  // raw replaces HTTP: each connection is read once (recorded as RecordedRequest::raw), sent
  // these bytes and closed, by a reset unless rawReset is false. Rules do not apply.
  std::optional<std::string> raw;
  bool rawReset = true;
};

class MockBroker {
 public:
  using Rule = std::function<MockReply(const RecordedRequest&)>;

  // Starts listening at once; the default rule answers 200 with {"ok":true}. A client must let go
  // of its kept-alive connections before the broker goes away, or the stop waits for them to
  // time out (30 s).
  explicit MockBroker(MockBrokerOptions options = {});
  ~MockBroker();
  MockBroker(const MockBroker&) = delete;
  MockBroker& operator=(const MockBroker&) = delete;

  int Port() const { return port_; }
  // URL is "http://127.0.0.1:<port>" ("https" with TLS) followed by path.
  std::string URL(std::string_view path = "") const;

  // SetRule sets the rule for every request no route takes.
  void SetRule(Rule rule);
  // Route answers by rule the requests whose path (the raw target before "?") is pattern or, when
  // pattern ends in "/", starts with it. Routes are tried in the order they were added.
  void Route(std::string pattern, Rule rule);

  // Requests returns a copy of everything received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Last returns the latest request, or an empty one when there was none.
  RecordedRequest Last() const;
  void Clear();
  // WaitForRequests waits until at least n requests arrived since the last Clear; false on
  // timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // HoldAnswersUntil makes every answer wait until `requests` requests have arrived in all since
  // the broker started (Clear does not reset the count); 0 answers at once. A held answer gives
  // up waiting after 30 s, so that a test expecting too many fails instead of hanging.
  void HoldAnswersUntil(std::size_t requests);
  // Release lets every hanging or held request answer (a hanging one with 503) and makes later
  // ones answer at once.
  void Release();

  // Accepted counts the connections accepted so far; Open those the client has not closed yet.
  std::size_t Accepted() const;
  std::size_t Open() const;

 private:
  class Connections;

  void handle(const void* req, void* res);
  Rule ruleFor(const std::string& path) const;
  void serveRaw();
  void warmUp();
  void connectionOpened();
  void connectionClosed();

  MockBrokerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int rawFd_ = -1;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::pair<std::string, Rule>> routes_;
  Rule rule_;
  std::size_t arrived_ = 0, holdUntil_ = 0;
  std::size_t accepted_ = 0, closed_ = 0;
  bool released_ = false;
};

}  // namespace tellwyn::testing
