#include "backend/pool.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "backend/client.hpp"
#include "loop/loop.hpp"
#include "testing/fake_signer.hpp"
#include "testing/fd.hpp"
#include "testing/mock_broker.hpp"
#include "testing/status_matchers.hpp"

namespace tellwyn::backend {
namespace {

using namespace std::chrono_literals;
using ::tellwyn::testing::FakeKey;
using ::tellwyn::testing::Fd;
using ::tellwyn::testing::IsOk;
using ::tellwyn::testing::MockBroker;
using ::tellwyn::testing::MockReply;
using ::tellwyn::testing::RecordedRequest;

// Loopback is a listening socket that connections for a pool can be opened to; the kernel
// completes them without an accept.
class Loopback {
 public:
  Loopback() : listener_(testing::BindLoopback()) {
    EXPECT_EQ(::listen(listener_.fd.Get(), 64), 0);
  }
  // Open connects a socket that pool sees opened, and gives its local port.
  std::pair<Fd, int> Open(Pool& pool) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&listener_.addr), sizeof listener_.addr),
        0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    pool.Opened(fd.Get());
    return {std::move(fd), ntohs(local.sin_port)};
  }

 private:
  testing::BoundLoopback listener_;
};

// shutDown says whether the pool closed fd: its reading side then reports the end at once.
bool shutDown(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

TEST(PoolSweep, ClosesWhatIsPastTheLimitOrBeyondTheShare) {
  constexpr auto kLimit = 1000ms;
  constexpr int kNever = -1;  // opened, never released: still connecting
  struct Case {
    std::string name;
    std::vector<int> idleMs;  // per connection, how long ago it was released
    std::set<std::size_t> busy;
    bool trim;
    std::size_t othersKept;
    std::set<std::size_t> wantClosed;
    std::optional<int> wantNextMs;  // from now
  };
  std::vector<Case> cases = {
      {"idle for the limit is closed", {1000, 999, 10}, {}, true, 0, {0}, 1},
      {"a connection not yet used is left alone", {kNever}, {}, true, 0, {}, std::nullopt},
      {"a busy connection is not closed however old", {5000, 20}, {0}, true, 0, {}, 980},
      {"no room left by the other engines", {10, 20}, {}, true, kIdleConns, {0, 1}, std::nullopt},
      {"the room left by the other engines, most recent kept",
       {14, 10, 13, 11, 12},
       {},
       true,
       13,
       {0, 2},
       988},
  };
  {
    Case over{"trimmed to the client's limit", {}, {}, true, 0, {}, 1000 - 25};
    for (int i = 0; i < static_cast<int>(kIdleConns) + 2; ++i) over.idleMs.push_back(10 + i);
    over.wantClosed = {kIdleConns, kIdleConns + 1};
    cases.push_back(over);
    over.name = "not trimmed while transfers run";
    over.trim = false;
    over.wantClosed = {};
    over.wantNextMs = 1000 - 27;
    cases.push_back(over);
  }
  Loopback server;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto shared = std::make_shared<IdleConns>();
    shared->kept = tc.othersKept;
    const auto now = Pool::Clock::now();
    std::vector<Fd> fds;
    std::vector<int> busyPorts;
    {
      Pool pool(shared);
      for (std::size_t i = 0; i < tc.idleMs.size(); ++i) {
        auto [fd, port] = server.Open(pool);
        if (tc.busy.contains(i)) busyPorts.push_back(port);
        if (tc.idleMs[i] != kNever)
          pool.Released(port, now - std::chrono::milliseconds(tc.idleMs[i]));
        fds.push_back(std::move(fd));
      }
      std::sort(busyPorts.begin(), busyPorts.end());
      auto next = pool.Sweep(busyPorts, now, kLimit, tc.trim);
      std::set<std::size_t> closed;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (shutDown(fds[i].Get())) closed.insert(i);
      }
      EXPECT_EQ(closed, tc.wantClosed);
      EXPECT_EQ(pool.AnyClosed(), !tc.wantClosed.empty());
      ASSERT_EQ(next.has_value(), tc.wantNextMs.has_value());
      if (next) {
        EXPECT_EQ(*next - now, std::chrono::milliseconds(*tc.wantNextMs));
      }
      const std::size_t idleKept = tc.idleMs.size() - tc.busy.size() -
                                   std::count(tc.idleMs.begin(), tc.idleMs.end(), kNever) -
                                   tc.wantClosed.size();
      EXPECT_EQ(shared->kept, tc.othersKept + idleKept);
    }
    // A pool that goes gives its share back.
    EXPECT_EQ(shared->kept, tc.othersKept);
  }
}

// brokerSockets counts this process's descriptors of TCP sockets on port: the broker's listening
// socket, and both ends of every connection between the client and that in-process broker.
std::size_t brokerSockets(int port) {
  auto on = [port](int fd, auto get) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    return get(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_INET &&
           ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port;
  };
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    if (on(fd, ::getsockname) || on(fd, ::getpeername)) ++n;
  }
  return n;
}

// waitFor polls pred until it holds or a generous time has passed.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; !pred();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Pool, KeepsSixteenIdleConnectionsPerHost) {
  MockBroker broker;
  FakeKey key;
  auto c = New({.BaseURL = broker.URL(), .Headers = {}, .Timeout = {}, .Sign = key.MakeSigner()});
  ASSERT_THAT(c, IsOk());
  constexpr std::size_t kBurst = 20;
  auto burst = [&](std::size_t total) {
    broker.HoldAnswersUntil(total);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kBurst; ++i) {
      threads.emplace_back([&] {
        auto r = (*c)->Do({}, "GET", "/v1/x", {}, {}, "");
        EXPECT_THAT(r, IsOk());
      });
    }
    for (auto& t : threads) t.join();
  };
  const std::size_t fds = brokerSockets(broker.Port());
  burst(kBurst);
  EXPECT_EQ(broker.Accepted(), kBurst);
  // Answers that complete together may leave a few extra idle connections; once nothing runs the
  // engine closes them, and libcurl lets go of them soon after (one descriptor on each side of
  // every connection left). Then sixteen stay idle and serve single requests, and the next burst
  // of twenty needs exactly four new connections.
  EXPECT_TRUE(waitFor([&] { return brokerSockets(broker.Port()) == fds + 2 * kIdleConns; }))
      << brokerSockets(broker.Port()) << " open, " << fds << " before";
  for (std::size_t i = 0; i < 6; ++i) {
    broker.HoldAnswersUntil(0);
    auto r = (*c)->Do({}, "GET", "/v1/x", {}, {}, "");
    ASSERT_THAT(r, IsOk());
  }
  const auto before = broker.Accepted();
  burst(2 * kBurst + 6);
  EXPECT_EQ(broker.Accepted(), before + 4);
}

TEST(Pool, IdleLimitsHoldWithoutFurtherRequests) {
  // Once the requests stop, nothing else makes libcurl look at its cache: the engine must close
  // what is beyond the limits on its own.
  FakeKey key;
  auto burst = [&](MockBroker& broker, const Client& c, std::size_t n) {
    broker.HoldAnswersUntil(n);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        auto r = c.Do({}, "GET", "/v1/x", {}, {}, "");
        EXPECT_THAT(r, IsOk());
      });
    }
    for (auto& t : threads) t.join();
  };
  {
    SCOPED_TRACE("sixteen idle at most");
    MockBroker broker;
    auto c = New({.BaseURL = broker.URL(), .Headers = {}, .Timeout = {}, .Sign = key.MakeSigner()});
    ASSERT_THAT(c, IsOk());
    burst(broker, **c, 20);
    ASSERT_EQ(broker.Accepted(), 20u);
    EXPECT_TRUE(waitFor([&] { return broker.Open() <= kIdleConns; })) << broker.Open();
    EXPECT_EQ(broker.Open(), kIdleConns);
    // The sixteen kept are the ones reused.
    burst(broker, **c, kIdleConns);
    EXPECT_EQ(broker.Accepted(), 20u);
  }
  {
    SCOPED_TRACE("idle time limit");
    MockBroker broker;
    auto c = New({.BaseURL = broker.URL(),
                  .Headers = {},
                  .Timeout = {},
                  .Sign = key.MakeSigner(),
                  .IdleConnTimeout = 300ms});
    ASSERT_THAT(c, IsOk());
    const std::size_t fds = brokerSockets(broker.Port());
    burst(broker, **c, 3);
    EXPECT_EQ(broker.Accepted(), 3u);
    EXPECT_TRUE(waitFor([&] { return broker.Open() == 0; })) << broker.Open();
    // libcurl lets go of the descriptors too.
    EXPECT_TRUE(waitFor([&] { return brokerSockets(broker.Port()) == fds; }))
        << brokerSockets(broker.Port()) << " open, " << fds << " before";
    // The client still works: a new connection replaces the closed ones.
    burst(broker, **c, 1);
    EXPECT_EQ(broker.Accepted(), 4u);
  }
}

TEST(Pool, SixteenIdleConnectionsInAllWhateverTheLoops) {
  // The limit is the client's, not each loop's: two loops, each with more calls at once than the
  // limit, keep sixteen idle connections between them once quiet.
  MockBroker broker;
  FakeKey key;
  auto c = New({.BaseURL = broker.URL(), .Headers = {}, .Timeout = {}, .Sign = key.MakeSigner()});
  ASSERT_THAT(c, IsOk());
  auto a = loop::Thread::Start();
  auto b = loop::Thread::Start();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  static constexpr std::size_t kEach = 20;
  std::size_t sent = 0;
  auto burst = [&](std::vector<loop::Loop*> loops) {
    sent += kEach * loops.size();
    broker.HoldAnswersUntil(sent);
    auto answered = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(kEach * loops.size()));
    for (loop::Loop* l : loops) {
      l->Post([&c, l, answered] {
        for (std::size_t i = 0; i < kEach; ++i) {
          (*c)->Start({.loop = l, .method = "GET", .path = "/v1/x"},
                      [answered](base::Result<std::string> r) {
                        EXPECT_THAT(r, IsOk());
                        answered->count_down();
                      });
        }
      });
    }
    answered->wait();
  };
  burst({&(*a)->loop(), &(*b)->loop()});
  EXPECT_EQ(broker.Accepted(), 2 * kEach);
  EXPECT_TRUE(waitFor([&] { return broker.Open() <= kIdleConns; })) << broker.Open();
  // And no fewer: the second loop to go quiet keeps what the first one left.
  EXPECT_EQ(broker.Open(), kIdleConns);

  // A loop that ends gives its part back.
  a->reset();
  burst({&(*b)->loop()});
  EXPECT_TRUE(waitFor([&] { return broker.Open() == kIdleConns; })) << broker.Open();
}

TEST(Pool, BusyConnectionsAreNotClosedAndReopened) {
  // More transfers in flight than idle connections are kept: each finished request must hand its
  // connection to the next one instead of closing it and making the next one dial again.
  MockBroker broker;
  FakeKey key;
  auto c = New({.BaseURL = broker.URL(), .Headers = {}, .Timeout = {}, .Sign = key.MakeSigner()});
  ASSERT_THAT(c, IsOk());
  broker.HoldAnswersUntil(0);
  // Answers take 5 to 35 ms, so that many requests stay in flight at once and finish at different
  // moments. With one fixed delay they finish in lockstep: all of them can then be done before any
  // next one starts, and the sixteen-idle limit rightly closes the rest, which the bound below
  // allows once but not round after round.
  std::atomic<int> answered{0};
  broker.SetRule([&answered](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (answered++ * 13) % 31));
    return MockReply{};
  });
  constexpr int kThreads = 24, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = (*c)->Do({}, "GET", "/v1/x", {}, {}, "");
        EXPECT_THAT(r, IsOk());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(broker.Accepted(), std::size_t{kThreads} + 8);
}

}  // namespace
}  // namespace tellwyn::backend
