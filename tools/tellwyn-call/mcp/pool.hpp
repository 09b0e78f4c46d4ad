// The server's connections to the app. The app answers one request at a time per connection, so
// each call in flight takes a connection of its own; connections are made as calls need them, up
// to a bound, and kept for the next call. A connection whose call failed or was cancelled may
// still receive that call's answer later: it is closed, never reused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "conn.hpp"
#include "session.hpp"

namespace tellwyn::tools::mcp {

class AppPool : public App {
 public:
  using Dialer = std::function<base::Result<Conn>()>;
  AppPool(Dialer dial, std::size_t size, std::chrono::nanoseconds timeout)
      : dial_(std::move(dial)), size_(size), timeout_(timeout) {}

  // Keep adds a connection made already (the one a spawned app was found listening with).
  void Keep(Conn c);

  base::Result<ipc::Envelope> Call(const ipc::Envelope& req, int cancelFd,
                                   const Waiting& waiting) override;

 private:
  Dialer dial_;
  std::size_t size_;
  std::chrono::nanoseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  std::size_t open_ = 0;  // idle and busy
};

}  // namespace tellwyn::tools::mcp
