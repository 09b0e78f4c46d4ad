// The HTTP transport of the broker client, the libcurl driver: one libcurl multi handle per event
// loop, driven through libcurl's socket interface by that loop, so that a request is signed, sent,
// answered and handed back on the thread that read it, with no hand-off between threads. Each
// loop keeps its own connections to the broker (HTTP/1.1 reuse and HTTP/2 multiplexing within the
// loop) and reuses its easy handles. A deadline or the end of the caller's context aborts the
// transfer at once. Redirects are followed here, not by libcurl, so that the headers meant for the
// broker alone never reach another host; their rules are in redirect.hpp. The closing of idle
// connections, which libcurl would keep until a transfer starts, is in pool.hpp; the engine runs
// it on its own timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/body.hpp"
#include "backend/pool.hpp"
#include "backend/proxy.hpp"
#include "backend/redirect.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "loop/loop.hpp"
#include "url/url.hpp"

struct curl_slist;  // libcurl's header list node

namespace tellwyn::backend {

// kMaxBody is the most of an answer body that is read; the rest is dropped without an error.
inline constexpr std::size_t kMaxBody = 32 << 20;

struct EngineOptions {
  std::string caFile;  // SSL_CERT_FILE
  std::string caPath;  // SSL_CERT_DIR
  ProxyConfig proxy;
  std::chrono::milliseconds idleConnTimeout{std::chrono::seconds(90)};
  // Shared by the engines made from copies of these options: those of one client. When null, an
  // engine counts for itself.
  std::shared_ptr<IdleConns> idle = std::make_shared<IdleConns>();
};

struct Header {
  std::string name, value;
  // originOnly: sent only while a redirect chain stays on the scheme, host and port of the
  // transfer's url.
  bool originOnly = false;
};

struct Transfer {
  std::string method;
  tellwyn::url::URL url;  // sent as scheme://authority + request URI
  // Headers in the order they are sent; an empty value is sent as an empty header.
  std::vector<Header> headers;
  bool hasBody = false;
  std::string body;
  long timeoutMs = 0;  // overall limit; 0 = none
};

struct HttpAnswer {
  long status = 0;
  std::string contentType;  // "" when the answer has none
  Body body;                // at most kMaxBody decoded bytes
};

// TransferError tells a failure before the answer's headers from one while reading its body.
struct TransferError {
  base::Error error;
  bool readingBody = false;
};

using TransferResult = std::expected<HttpAnswer, TransferError>;

// Engine belongs to one loop; everything but New runs on that loop's thread.
class Engine {
 public:
  static base::Result<std::shared_ptr<Engine>> New(loop::Loop& l, EngineOptions opts);
  // Transfers still running end with "transport closed".
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  using Done = std::move_only_function<void(TransferResult)>;
  // Start runs one exchange, redirects included, and calls done once on the loop's thread with
  // its outcome: the answer, a transfer error, "context deadline exceeded" when deadline passes,
  // or ctx's own error when ctx ends first.
  void Start(const base::Context& ctx, std::optional<base::Clock::time_point> deadline, Transfer t,
             Done done);

  struct Job;
  struct Exchange;

 private:
  Engine(loop::Loop& l, EngineOptions opts, void* multi);
  // startHop sends the exchange's current hop.
  void startHop(const std::shared_ptr<Exchange>& x);
  // run hands the prepared request to libcurl.
  void run(const std::shared_ptr<Exchange>& x);
  void hopEnded(const std::shared_ptr<Exchange>& x, int code);
  void finish(const std::shared_ptr<Exchange>& x, TransferResult r);
  void abort(const std::shared_ptr<Exchange>& x, base::Error why);
  // detach takes the exchange's running job out of libcurl and keeps its easy handle for reuse.
  void detach(Exchange& x);
  // takeEasy gives j an idle easy handle, with the room of its last request's header lines, or a
  // new one with the options all requests share set; false on failure.
  bool takeEasy(Job& j);
  // giveBackEasy keeps j's handle and header room for a next request, up to a bound.
  void giveBackEasy(Job& j);
  void setMaxConnects();
  // sweep lets the pool close idle connections, trimming them to the client's limit once nothing
  // runs here, and sets the timer for the next sweep.
  void sweep();
  void reap();

  static int onSocket(void* easy, int s, int what, void* userp, void* socketp);
  static int onTimer(void* multi, long timeoutMs, void* userp);
  void socketReady(int s, std::uint32_t events);
  void timerFired();
  void drain();  // hands finished transfers on

  loop::Loop& loop_;
  EngineOptions opts_;
  Pool pool_;
  void* multi_ = nullptr;  // CURLM*
  // The exchanges whose request libcurl has; each finds its place through the easy handle's
  // private pointer.
  std::vector<std::shared_ptr<Exchange>> running_;
  struct IdleEasy {
    void* easy;  // CURL*
    std::string headerText;
    std::vector<curl_slist> headers;
  };
  std::vector<IdleEasy> idleEasy_;
  std::string url_;             // the URL's room, kept from one request to the next
  std::vector<int> busyPorts_;  // sweep's scratch list
  loop::TimerId curlTimer_;
  loop::TimerId sweepTimer_;
  void* reap_ = nullptr;  // CURL*
  bool reaping_ = false;
  base::Clock::time_point lastReap_{};
};

}  // namespace tellwyn::backend
