/*
 * Lends each call a connection for a single exchange: an idle one if there is any, else a newly
 * dialed one while fewer than size_ are open, else the call waits for another to end.
 */
#include "pool.hpp"

#include <optional>

namespace tellwyn::tools::mcp {

void AppPool::Keep(Conn c) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(c));
  ++open_;
  cv_.notify_one();
}

base::Result<ipc::Envelope> AppPool::Call(const ipc::Envelope& req, int cancelFd,
                                          const Waiting& waiting) {
  // Encoded before a connection is taken: a request that can never be sent costs none.
  auto encoded = EncodeRequest(req);
  if (!encoded) return base::Fail(encoded.error());
  std::optional<Conn> conn;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      conn.emplace(std::move(idle_.back()));
      idle_.pop_back();
    } else {
      // Counted before the dial, which runs unlocked, so that calls dialing together cannot pass
      // size_; a failed dial gives the place back.
      ++open_;
    }
  }
  if (!conn) {
    auto dialed = dial_();
    if (!dialed) {
      std::lock_guard lock(mu_);
      --open_;
      cv_.notify_one();
      return base::Fail(dialed.error());
    }
    conn.emplace(std::move(*dialed));
  }
  auto answer = Exchange(*conn, *encoded, timeout_, waiting, cancelFd);
  std::lock_guard lock(mu_);
  if (answer) {
    idle_.push_back(std::move(*conn));
  } else {
    // With the place given up, a waiting call may dial a replacement.
    --open_;
  }
  cv_.notify_one();
  return answer;
}

}  // namespace tellwyn::tools::mcp
