// An in-process mock broker for client tests: a cpp-httplib server on 127.0.0.1 and a free port,
// plain or TLS, that records every request and counts the connections it served.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tellwyn::backend::testing {

struct Seen {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // decoded by the server
  httplib::Headers headers;
  std::string body;
};

class MockBroker {
 public:
  // Plain HTTP/1.1.
  MockBroker() : server_(std::make_unique<httplib::Server>()) { Init(); }
  // HTTPS with the given certificate and key.
  MockBroker(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    Init();
  }
  ~MockBroker() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& server() { return *server_; }
  // Route answers requests of every method whose path matches pattern, recording each first.
  void Route(const std::string& pattern, httplib::Server::Handler h) {
    auto wrapped = [this, h](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.path, req.headers, req.body});
      }
      h(req, res);
    };
    server_->Get(pattern, wrapped);
    server_->Post(pattern, wrapped);
    server_->Put(pattern, wrapped);
    server_->Patch(pattern, wrapped);
    server_->Delete(pattern, wrapped);
  }
  int port() const { return port_; }
  std::string URL(const std::string& path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Start listens; routes must be set before.
  bool Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::size_t Connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void Init() {
    tls_ = dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr;
    ::signal(SIGPIPE, SIG_IGN);  // a peer that went away must not end the test
    server_->set_keep_alive_max_count(100000);
    server_->set_keep_alive_timeout(30);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      conns_.insert(req.remote_port);  // one client port per connection
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::set<int> conns_;
};

}  // namespace tellwyn::backend::testing
