// The stand-in broker every test uses: a server on 127.0.0.1 at a free port that keeps each request
// as it arrived on the wire and answers by rules the test sets. It speaks HTTP/1.1 (cpp-httplib),
// over TLS when given a certificate (see TestCA), or, in raw mode, writes fixed bytes no HTTP
// server would send. With the faults option it fails below HTTP on demand: it dies and comes
// back on the same port (refusing connections meanwhile), resets connections, reads a request
// and never answers, or closes without an answer. It counts the connections it accepted and
// those still open, and can hold its answers until a number of requests has arrived, so that a
// burst needs a connection each.
//
//   MockBroker b({.faults = true});
//   b.SetFault(Fault::kReset);
//   b.Kill();  ...  b.Start();          // the same port again
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// Fault is what a broker with the faults option does with a request once it has read it.
enum class Fault {
  kNone,    // answer by the rules
  kReset,   // reset the connection (RST)
  kSilent,  // hold the connection without a byte until Kill
  kClose,   // close the connection (FIN) without an answer
};

struct MockBrokerOptions {
  // certFile and keyFile (PEM) make the broker speak HTTPS.
  std::string certFile, keyFile;
  // raw replaces HTTP: each connection is read once (recorded as RecordedRequest::raw), sent
  // these bytes and closed, by a reset unless rawReset is false. Rules do not apply.
  std::optional<std::string> raw;
  bool rawReset = true;
  // faults serves HTTP/1.1 on the broker's own sockets instead of cpp-httplib, which gives a
  // handler no hold of its connection: SetFault, Kill and Start need it. Rules, routes, holds and
  // hanging answers work as without it; a reply's stream and TLS do not. A request with a
  // Transfer-Encoding ends its connection unanswered (the app sends whole bodies).
  bool faults = false;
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

  // SetDelay makes every answer wait d after its request has arrived, as a slow broker would;
  // Kill cuts the wait short without an answer.
  void SetDelay(std::chrono::milliseconds d);

  // Accepted counts the connections accepted so far; Open those the client has not closed yet.
  std::size_t Accepted() const;
  std::size_t Open() const;

  // SetFault needs the faults option; Kill and Start work on the broker's own sockets (the raw
  // or the faults option).
  void SetFault(Fault f);
  // Kill stops listening and resets every open connection at once, as a broker process that dies
  // would: connects are refused until Start, held requests end without an answer.
  void Kill();
  // Start listens again on the port of the first start; false when it cannot be had in time.
  bool Start();

 private:
  class Connections;

  void handle(const void* req, void* res);
  Rule ruleFor(const std::string& path) const;
  void record(RecordedRequest r);
  std::optional<MockReply> answer(const RecordedRequest& r);
  void warmUp();
  void connectionOpened();
  void connectionClosed();
  // The broker's own sockets (mock_broker_sockets.cpp), for the raw and faults options.
  void requireFaults(const char* what) const;
  void acceptLoop();
  void serveConn(int fd);
  void serveRawConn(int fd);
  void endConn(int fd);

  MockBrokerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::pair<std::string, Rule>> routes_;
  Rule rule_;
  std::size_t arrived_ = 0, holdUntil_ = 0;
  std::size_t accepted_ = 0, closed_ = 0;
  bool released_ = false;
  std::chrono::milliseconds delay_{0};
  Fault fault_ = Fault::kNone;
  bool dying_ = false;   // Kill is under way: held requests end, reads stop
  std::set<int> conns_;  // the own sockets' open connections, each closed by its own thread
};

}  // namespace tellwyn::testing
