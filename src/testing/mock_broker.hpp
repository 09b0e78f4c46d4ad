// A recording stand-in for the broker: an HTTP server on 127.0.0.1 (port 0) that keeps every
// request exactly as it arrived on the wire and answers by a rule the test sets.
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
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tellwyn::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // the raw request target before "?", escapes kept
  std::string query;  // the raw text after "?", "" when there is none
  bool hasQuery = false;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Header returns the first value of a header (name in any case), or nothing.
  std::optional<std::string> Header(const std::string& name) const;
};

struct MockReply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  // hang: never answer; the handler waits until the broker is released or destroyed.
  bool hang = false;
};

class MockBroker {
 public:
  using Rule = std::function<MockReply(const RecordedRequest&)>;

  // Starts listening at once; the default rule answers 200 with {"ok":true}.
  MockBroker();
  ~MockBroker();
  MockBroker(const MockBroker&) = delete;
  MockBroker& operator=(const MockBroker&) = delete;

  int Port() const { return port_; }
  // URL is "http://127.0.0.1:<port>", usable as the base URL of a client.
  std::string URL() const;

  void SetRule(Rule rule);
  // Requests returns a copy of everything received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  void Clear();
  // WaitForRequests waits until at least n requests arrived; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Release lets every hanging request answer (with 503) and makes later ones answer at once.
  void Release();

 private:
  void handle(const void* req, void* res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  Rule rule_;
  bool released_ = false;
};

}  // namespace tellwyn::testing
