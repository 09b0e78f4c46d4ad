// The HTTP transport of the broker client: one libcurl multi handle driven by one engine thread
// and shared by every request, so that all requests share one connection pool (HTTP/1.1 reuse and
// HTTP/2 multiplexing). A caller's thread prepares its transfer, hands it to the engine and waits;
// a cancelled or expired context aborts the transfer at once. Redirects are followed here, not by
// libcurl, so that the headers meant for the broker alone never reach another host. The engine
// thread also closes idle connections on its own timer, since libcurl prunes its cache only when
// a transfer starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/body.hpp"
#include "backend/proxy.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "url/url.hpp"

namespace tellwyn::backend {

// kMaxBody is the most of an answer body that is read; the rest is dropped without an error.
inline constexpr std::size_t kMaxBody = 32 << 20;

// kMaxRequests is the most requests in one redirect chain.
inline constexpr int kMaxRequests = 10;
// kIdleConns is the most idle connections kept open for reuse (the client talks to one host).
inline constexpr std::size_t kIdleConns = 16;

struct EngineOptions {
  std::string caFile;  // SSL_CERT_FILE
  std::string caPath;  // SSL_CERT_DIR
  ProxyConfig proxy;
  std::chrono::milliseconds idleConnTimeout{std::chrono::seconds(90)};
};

struct Transfer {
  std::string method;
  tellwyn::url::URL url;  // sent as scheme://authority + request URI
  // Headers in the order they are sent; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  // Names of headers sent only while a redirect chain stays on the scheme, host and port of url.
  std::vector<std::string> originOnly;
  bool hasBody = false;
  std::string_view body;  // must outlive Do; sent without a copy
  long timeoutMs = 0;     // overall limit; 0 = none
};

struct Answer {
  long status = 0;
  std::string contentType;  // "" when the answer has none
  Body body;                // at most kMaxBody decoded bytes
};

// TransferError tells a failure before the answer's headers from one while reading its body.
struct TransferError {
  base::Error error;
  bool readingBody = false;
};

class Engine {
 public:
  static base::Result<std::shared_ptr<Engine>> Start(EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Do runs one exchange and waits for its end. Safe to call from many threads at once.
  std::expected<Answer, TransferError> Do(const base::Context& ctx, const Transfer& t);

  struct Job;
  struct Hop;
  struct Pool;  // the open connections, as the engine thread sees them

 private:
  explicit Engine(EngineOptions opts);
  void Run();
  void Post(std::shared_ptr<Job> job, bool abort);
  // RunHop sends one request of a redirect chain and waits for its answer.
  std::expected<std::shared_ptr<Job>, TransferError> RunHop(const base::Context& ctx,
                                                            const Transfer& t, const Hop& hop);
  void* TakeEasy();            // a reset idle easy handle, or a new one; nullptr on failure
  void GiveBackEasy(void* e);  // engine thread: keep a finished handle for a later request

  EngineOptions opts_;
  std::unique_ptr<Pool> pool_;
  void* multi_ = nullptr;  // CURLM*
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Job>> adds_;
  std::vector<std::shared_ptr<Job>> aborts_;
  // Finished easy handles, out of the multi handle and touched by no thread until taken again.
  std::vector<void*> idleEasy_;
  bool stop_ = false;
};

}  // namespace tellwyn::backend
