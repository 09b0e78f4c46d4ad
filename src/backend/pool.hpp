// The broker connections that libcurl opens through an engine, as that engine sees them, and the
// closing of idle ones: libcurl prunes its connection cache only when a transfer starts, so idle
// connections would stay open past their time, and beyond the client's limit, once the requests
// stop. The pool closes them on the engine's own timer. The limit on idle connections is the
// client's, shared by the pools of all its engines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tellwyn::backend {

// kIdleConns is the most idle connections kept open for reuse (the client talks to one host), by
// all the engines of a client together.
inline constexpr std::size_t kIdleConns = 16;

// IdleConns counts the idle connections that the engines sharing it keep: each engine adds its
// own and, once nothing runs on it, keeps no more than what the others leave of kIdleConns.
struct IdleConns {
  std::atomic<std::size_t> kept{0};
};

// Pool tracks every socket libcurl opens through one engine. A connection is busy while a running
// transfer has sent its request on it (known by its local port), idle from the end of its last
// transfer. Closing means shutdown(2): the peer sees the connection end at once, and libcurl finds
// it dead and releases the descriptor the next time it looks at its cache. Used on the engine's
// thread alone.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pool(std::shared_ptr<IdleConns> shared);
  // Gives the pool's share of the client's count back.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opened and Closed follow libcurl's sockets from creation to close(2).
  void Opened(int fd) { conns_[fd] = {}; }
  void Closed(int fd) { conns_.erase(fd); }

  // Released marks the connection a finished transfer used, known by its local port, as idle from
  // now.
  void Released(int port, Clock::time_point now);

  // Sweep closes the connections idle for limit or longer and, of the rest, all but the most
  // recently used that the pool may keep: all of them while trim is false, else what the other
  // pools leave of kIdleConns. busyPorts, sorted, are the local ports of the running transfers.
  // It returns when the next idle connection will expire.
  std::optional<Clock::time_point> Sweep(std::span<const int> busyPorts, Clock::time_point now,
                                         std::chrono::milliseconds limit, bool trim);

  // AnyClosed says whether a connection is closed that libcurl has not let go of yet.
  bool AnyClosed() const;

 private:
  struct Conn {
    int localPort = 0;  // -1: not a TCP socket
    bool used = false;  // has carried a request
    bool idle = false;
    bool closed = false;
    Clock::time_point idleSince{};
  };

  static int portOf(int fd, Conn& c);
  static void close(int fd, Conn& c);
  // takeShare makes idle, the pool's idle connections now, its share of the client's count and
  // returns how many of them it may keep.
  std::size_t takeShare(std::size_t idle, bool trim);

  std::map<int, Conn> conns_;
  std::shared_ptr<IdleConns> shared_;
  std::size_t share_ = 0;  // this pool's part of shared_
  // sweep's list of idle connections, its room kept from one sweep to the next.
  std::vector<std::pair<Clock::time_point, int>> idle_;
};

}  // namespace tellwyn::backend
