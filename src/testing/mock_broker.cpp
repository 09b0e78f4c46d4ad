#include "testing/mock_broker.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tellwyn::testing {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

MockBroker::MockBroker() : server_(std::make_unique<httplib::Server>()) {
  rule_ = [](const RecordedRequest&) { return MockReply{.body = R"({"ok":true})"}; };
  // Clients keep connections alive and a hanging request holds its worker, so give the pool room.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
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
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MockBroker::~MockBroker() {
  Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string MockBroker::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void MockBroker::SetRule(Rule rule) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
}

std::vector<RecordedRequest> MockBroker::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void MockBroker::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool MockBroker::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void MockBroker::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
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
    r.headers.emplace(lower(name), value);
  }
  r.body = req.body;

  Rule rule;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    rule = rule_;
  }
  cv_.notify_all();

  MockReply reply = rule(r);
  if (reply.hang) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    reply = MockReply{.status = 503, .body = "released"};
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.contentType.c_str());
}

}  // namespace tellwyn::testing
