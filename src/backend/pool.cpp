#include "backend/pool.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

namespace tellwyn::backend {

Pool::Pool(std::shared_ptr<IdleConns> shared) : shared_(std::move(shared)) {}

Pool::~Pool() { shared_->kept.fetch_sub(share_, std::memory_order_relaxed); }

int Pool::portOf(int fd, Conn& c) {
  if (c.localPort == 0) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) {
      c.localPort = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    } else if (a.ss_family == AF_INET6) {
      c.localPort = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    } else {
      c.localPort = -1;
    }
  }
  return c.localPort;
}

void Pool::close(int fd, Conn& c) {
  ::shutdown(fd, SHUT_RDWR);
  c.closed = true;
}

void Pool::Released(int port, Clock::time_point now) {
  if (port <= 0) return;
  for (auto& [fd, c] : conns_) {
    if (!c.closed && portOf(fd, c) == port) {
      c.used = true;
      c.idle = true;
      c.idleSince = now;
    }
  }
}

std::optional<Pool::Clock::time_point> Pool::Sweep(std::span<const int> busyPorts,
                                                   Clock::time_point now,
                                                   std::chrono::milliseconds limit, bool trim) {
  auto& idle = idle_;
  idle.clear();
  for (auto& [fd, c] : conns_) {
    if (c.closed) continue;
    int port = portOf(fd, c);
    if (port > 0 && std::binary_search(busyPorts.begin(), busyPorts.end(), port)) {
      c.used = true;
      c.idle = false;
      continue;
    }
    if (!c.used) continue;  // still connecting, or the connection of a failed attempt
    if (!c.idle) {
      c.idle = true;
      c.idleSince = now;
    }
    if (now - c.idleSince >= limit) {
      close(fd, c);
    } else {
      idle.emplace_back(c.idleSince, fd);
    }
  }
  std::sort(idle.begin(), idle.end(), std::greater<>());  // most recently used first
  const std::size_t kept = takeShare(idle.size(), trim);
  std::optional<Clock::time_point> next;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (i >= kept) {
      close(idle[i].second, conns_[idle[i].second]);
    } else if (!next || idle[i].first + limit < *next) {
      next = idle[i].first + limit;
    }
  }
  return next;
}

bool Pool::AnyClosed() const {
  return std::any_of(conns_.begin(), conns_.end(), [](const auto& c) { return c.second.closed; });
}

std::size_t Pool::takeShare(std::size_t idle, bool trim) {
  // The count is the sum of the pools' shares, each replaced whole by its pool, so the room left
  // is computed from the others' shares as they stand when this one's is written.
  std::atomic<std::size_t>& kept = shared_->kept;
  std::size_t all = kept.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t others = all - share_;
    const std::size_t room = others < kIdleConns ? kIdleConns - others : 0;
    const std::size_t share = trim ? std::min(idle, room) : idle;
    // After nearly every transfer nothing has changed: no write, which the other loops would feel.
    if (share == share_) return share;
    if (kept.compare_exchange_weak(all, others + share, std::memory_order_relaxed)) {
      share_ = share;
      return share;
    }
  }
}

}  // namespace tellwyn::backend
