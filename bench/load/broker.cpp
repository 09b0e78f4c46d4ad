#include "load/broker.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>

namespace tellwyn::load {

namespace {

// largeJSON is an array of records, one per line and indented, until it holds about bytes bytes:
// every byte is checked, the white space dropped and the '&' escaped by the app, which leaves the
// compact form a little shorter than the original, as with most real answers.
std::string largeJSON(std::size_t bytes) {
  static constexpr std::string_view kRecord =
      R"(  {"id": "r0001", "note": "call back after 5 & before 6 \u0041", "amount": 1.50,)"
      R"( "tags": ["x", "y"]},)"
      "\n";
  std::string s;
  s.reserve(bytes + kRecord.size() + 16);
  s += "[\n";
  while (s.size() + kRecord.size() < bytes) s += kRecord;
  s += "  {}\n]\n";
  return s;
}

}  // namespace

base::Result<std::unique_ptr<Broker>> Broker::Start(int workers, LargeAnswer large) {
  std::unique_ptr<Broker> b(new Broker());
  b->workers_ = workers;
  if (large.bytes > 0) b->large_ = std::make_shared<const std::string>(largeJSON(large.bytes));
  b->server_ = std::make_unique<httplib::Server>();
  auto& srv = *b->server_;
  srv.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // The library's default closes a connection after 5 requests, which would measure TCP set-up
  // instead of the client.
  srv.set_keep_alive_max_count(1u << 30);
  srv.set_keep_alive_timeout(120);
  srv.set_tcp_nodelay(true);
  auto answer = [raw = b.get(), largePath = std::move(large.path)](const httplib::Request& req,
                                                                   httplib::Response& res) {
    raw->count(req.remote_port);
    if (raw->large_ && req.path == largePath) {
      // Sent from the one copy in slices, not copied into each response.
      res.set_content_provider(
          raw->large_->size(), "application/json",
          [body = raw->large_](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
          });
      return;
    }
    res.set_content(kBrokerAnswer.data(), kBrokerAnswer.size(), "application/json");
  };
  // Requests without a body are answered before routing, which spares a regular-expression match
  // per request; the routing step reads a body first, so requests with one take the slow road.
  srv.set_pre_routing_handler([answer](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const char* any = R"([\s\S]*)";
  srv.Get(any, answer);
  srv.Post(any, answer);
  srv.Put(any, answer);
  srv.Patch(any, answer);
  srv.Delete(any, answer);
  b->port_ = srv.bind_to_any_port("127.0.0.1");
  if (b->port_ <= 0) return base::Fail(base::MakeError("broker: cannot bind 127.0.0.1"));
  b->thread_ = std::thread([raw = b.get()] { raw->server_->listen_after_bind(); });
  // stop() does nothing until the loop runs, so wait for it (the socket already queues clients).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!srv.is_running()) {
    if (std::chrono::steady_clock::now() > until) {
      return base::Fail(base::MakeError("broker: server loop did not start"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return b;
}

Broker::~Broker() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Broker::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Broker::count(int remotePort) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  ports_.insert(remotePort);
}

std::size_t Broker::Connections() const {
  std::lock_guard lock(mu_);
  return ports_.size();
}

}  // namespace tellwyn::load
