// A stand-in broker for load runs: an HTTP/1.1 server on 127.0.0.1 (port 0) that answers every
// request at once with 200 and {"id":"a1"} (or, on one path, a large JSON answer), checks nothing
// and keeps nothing but counters. It must never be what limits a run, so it keeps connections
// alive without a request limit and gives every kept-alive connection a worker of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "base/error.hpp"

namespace httplib {
class Server;
}

namespace tellwyn::load {

inline constexpr std::string_view kBrokerAnswer = R"({"id":"a1"})";

// LargeAnswer makes the broker answer requests for path with valid JSON of about bytes bytes,
// laid out with white space and markup the app must compact and escape, built once.
struct LargeAnswer {
  std::string path;
  std::size_t bytes = 0;
};

class Broker {
 public:
  // Start listens with a pool of `workers` threads (at least one per connection a client may
  // keep open, since an idle kept-alive connection holds its worker).
  static base::Result<std::unique_ptr<Broker>> Start(int workers, LargeAnswer large = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::string URL() const;
  int workers() const { return workers_; }
  std::uint64_t Requests() const { return requests_.load(); }
  // Connections counts the distinct client ports seen so far: the TCP connections the clients
  // opened (a port reused within one run would be counted once).
  std::size_t Connections() const;

 private:
  Broker() = default;
  void count(int remotePort);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int workers_ = 0;
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex mu_;
  std::unordered_set<int> ports_;
  std::shared_ptr<const std::string> large_;
};

}  // namespace tellwyn::load
