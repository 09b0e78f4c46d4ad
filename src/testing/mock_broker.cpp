#include "testing/mock_broker.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <stdexcept>

#include "base/text.hpp"

namespace tellwyn::testing {

using namespace std::chrono_literals;

namespace {

bool matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '/') return path.starts_with(pattern);
  return path == pattern;
}

}  // namespace

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string RawExchange(int port, std::string_view text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<no connection>";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "<no connection>";
  }
  [[maybe_unused]] auto w = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return in;
}

MockReply Redirect(std::string location, int status) {
  return MockReply{
      .status = status, .body = "", .contentType = "", .headers = {{"Location", location}}};
}

// Connections runs each connection on a thread of its own, so that held and hanging answers never
// starve a pool, and counts them: httplib hands over one task per accepted connection, and the
// task ends once the connection is closed.
class MockBroker::Connections : public httplib::TaskQueue {
 public:
  explicit Connections(MockBroker* broker) : broker_(broker) {}
  ~Connections() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    broker_->connectionOpened();
    std::lock_guard lock(mu_);
    // Join the connections that ended, so that a long test does not keep a thread for each.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, &w, fn = std::move(fn)] {
      fn();
      broker_->connectionClosed();
      w.done = true;
    });
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  MockBroker* broker_;
  std::mutex mu_;
  std::list<Worker> workers_;  // a list: each thread keeps a reference to its own entry
};

MockBroker::MockBroker(MockBrokerOptions options) : options_(std::move(options)) {
  // A client that goes away while the broker writes must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  rule_ = [](const RecordedRequest&) { return MockReply{.body = R"({"ok":true})"}; };
  if (options_.raw || options_.faults) {
    if (!Start()) throw std::runtime_error("mock broker: cannot listen on 127.0.0.1");
    return;
  }
  if (options_.certFile.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    auto tls =
        std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    if (!tls->is_valid()) throw std::runtime_error("mock broker: bad certificate or key");
    server_ = std::move(tls);
  }
  server_->new_task_queue = [this] { return new Connections(this); };
  // Without these a kept-alive connection would be closed after five requests or five idle
  // seconds, and connection counts would mean nothing.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(30);
  // Headers and body in one send, so that no kept-alive request waits for a delayed ACK; and no
  // SO_REUSEPORT, which would let a second server share the port.
  server_->set_tcp_nodelay(true);
  server_->set_socket_options([](int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  // Every path, control bytes of a decoded path included.
  const char* any = R"([\s\S]*)";
  server_->Get(any, h);
  server_->Post(any, h);
  server_->Put(any, h);
  server_->Patch(any, h);
  server_->Delete(any, h);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("mock broker: cannot bind 127.0.0.1");
  // The socket already listens, so connections queue until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so a broker destroyed at once would never stop.
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  if (options_.certFile.empty()) warmUp();
}

// cpp-httplib is a shared library built without ThreadSanitizer. Its connection threads share
// function-local statics (the set of request methods, for one), whose guard ThreadSanitizer does
// not see, so threads started together look as if they raced on them. One request served before
// any test connects sets them up; its end is ordered through mu_ before the next connection's
// thread starts (connectionClosed, then connectionOpened), and then the counts start afresh.
void MockBroker::warmUp() {
  RawExchange(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 10s, [&] { return closed_ >= accepted_; });
  requests_.clear();
  arrived_ = accepted_ = closed_ = 0;
}

MockBroker::~MockBroker() {
  Release();
  if (!server_) {
    Kill();
    return;
  }
  server_->stop();
  thread_.join();
}

std::string MockBroker::URL(std::string_view path) const {
  std::string scheme = options_.certFile.empty() ? "http" : "https";
  return scheme + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void MockBroker::SetRule(Rule rule) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
}

void MockBroker::Route(std::string pattern, Rule rule) {
  std::lock_guard lock(mu_);
  routes_.emplace_back(std::move(pattern), std::move(rule));
}

std::vector<RecordedRequest> MockBroker::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest MockBroker::Last() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void MockBroker::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool MockBroker::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void MockBroker::HoldAnswersUntil(std::size_t requests) {
  {
    std::lock_guard lock(mu_);
    holdUntil_ = requests;
  }
  cv_.notify_all();
}

void MockBroker::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void MockBroker::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

std::size_t MockBroker::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t MockBroker::Open() const {
  std::lock_guard lock(mu_);
  return accepted_ - closed_;
}

void MockBroker::connectionOpened() {
  std::lock_guard lock(mu_);
  ++accepted_;
}

void MockBroker::connectionClosed() {
  {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  cv_.notify_all();
}

MockBroker::Rule MockBroker::ruleFor(const std::string& path) const {
  for (const auto& [pattern, rule] : routes_) {
    if (matches(pattern, path)) return rule;
  }
  return rule_;
}

void MockBroker::handle(const void* reqp, void* resp) {
  const auto& req = *static_cast<const httplib::Request*>(reqp);
  auto& res = *static_cast<httplib::Response*>(resp);

  RecordedRequest r;
  r.method = req.method;
  const std::string& target = req.target;
  if (auto q = target.find('?'); q != std::string::npos) {
    r.path = target.substr(0, q);
    r.query = target.substr(q + 1);
    r.hasQuery = true;
  } else {
    r.path = target;
  }
  for (const auto& [name, value] : req.headers) {
    // httplib adds these for its own bookkeeping; they were not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace(base::AsciiLower(name), value);
  }
  r.body = req.body;

  record(r);
  MockReply reply = answer(r).value_or(MockReply{.status = 503, .body = "released"});
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
  if (reply.stream) {
    res.set_chunked_content_provider(
        reply.contentType,
        [stream = std::move(reply.stream)](std::size_t offset, httplib::DataSink& sink) {
          std::string piece = stream(offset);
          if (piece.empty()) {
            sink.done();
            return true;
          }
          return sink.write(piece.data(), piece.size());
        });
  } else if (!reply.contentType.empty()) {
    res.set_content(reply.body, reply.contentType.c_str());
  } else {
    res.body = std::move(reply.body);
  }
}

void MockBroker::record(RecordedRequest r) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    ++arrived_;
  }
  cv_.notify_all();
}

std::optional<MockReply> MockBroker::answer(const RecordedRequest& r) {
  Rule rule;
  {
    std::unique_lock lock(mu_);
    rule = ruleFor(r.path);
    cv_.wait_for(lock, 30s, [&] { return released_ || dying_ || arrived_ >= holdUntil_; });
    if (delay_.count() > 0) cv_.wait_for(lock, delay_, [&] { return dying_; });
    if (dying_) return std::nullopt;
  }
  MockReply reply = rule(r);
  if (reply.hang) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || dying_; });
    if (dying_) return std::nullopt;
    reply = MockReply{.status = 503, .body = "released"};
  }
  return reply;
}

}  // namespace tellwyn::testing
