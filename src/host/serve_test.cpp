/*
 * Runs the server on a socket in a temporary directory and talks to it as a client, and checks the
 * accept backoff and the descriptor limit on their own. The fixture runs serve on a separate
 * thread, sends framed requests to a small dispatcher, and stops the server by cancelling its
 * context. One handler answers at once and the other waits on a gate, which lets a test hold a
 * request open for as long as it needs. Some tests change the descriptor limit or the umask, which
 * belong to the whole process, so they put the old value back before checking results.
 */
#include "host/serve.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/frame.hpp"
#include "testing/fd.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"

namespace tellwyn::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// An upper bound on waiting, not a pause: the waits that use it return as soon as the event comes,
// so only a failing run takes this long.
constexpr auto kWait = 20s;
using ::tellwyn::testing::Fd;
using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;
using ::tellwyn::testing::TempDir;

// dial returns a connection to the socket at path; it owns nothing if that fails.
Fd dial(const std::string& path) {
  // Zeroed, because only the bytes of the path are copied below and its terminating NUL comes from
  // here. The path must therefore be shorter than sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

// connectWhenListening retries until serve has its listener up.
Fd connectWhenListening(const std::string& path) {
  // Until serve has called bind the path does not exist, and between bind and listen a connection
  // is refused, so early failures are expected. After the deadline the last, empty Fd is returned,
  // which is why callers check Ok().
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    Fd fd = dial(path);
    if (fd.Ok() || std::chrono::steady_clock::now() > until) return fd;
    std::this_thread::sleep_for(2ms);
  }
}

ipc::Envelope req(std::string id, std::string method) {
  ipc::Envelope e;
  e.Type = "req";
  e.ReqID = std::move(id);
  e.Method = std::move(method);
  return e;
}

// Gate holds handlers until the test opens it.
struct Gate {
  // Guards both flags. The one condition variable carries news both ways, entered to the test and
  // open to the handler.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = ipc::NewDispatcher();
    d_.Register("echo", [](const base::Context&, const ipc::Envelope&) {
      return ipc::Answer{R"({"ok":true})", std::nullopt};
    });
    // The handler shares ownership of the gate, because a connection's loop can outlive serve and
    // the fixture.
    d_.Register("block", [g = gate_](const base::Context&, const ipc::Envelope&) {
      std::unique_lock l(g->mu);
      // Announced before waiting, so a test that sees entered knows the handler has been reached.
      // The wait gives up the mutex, which Open needs.
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait(l, [&] { return g->open; });
      return ipc::Answer{"1", std::nullopt};
    });
  }
  // The gate opens first so that a parked handler can finish, then the cancel lets serve return.
  // The future is invalid when no server was started or the test already took its result with
  // get().
  void TearDown() override {
    gate_->Open();
    cancel_.Cancel();
    if (result_.valid()) result_.wait();
  }
  void Start() { Start(std::make_shared<const ipc::Dispatcher>(d_)); }
  void Start(std::shared_ptr<const ipc::Dispatcher> d) {
    // The async policy forces a thread; a deferred call would not run until someone waited for it.
    // The lambda uses the fixture's members, so serve has to return before the fixture is
    // destroyed.
    result_ = std::async(std::launch::async,
                         [this, d] { return serve(cancel_.context(), path_, std::move(d)); });
  }

  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = tmp_.Path("s.sock");
  ipc::Dispatcher d_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  base::CancelSource cancel_ = base::WithCancel(base::Context{});
  std::future<base::Status> result_;
};

TEST_F(ServeTest, StopsWithoutErrorWhenTheContextEndsAndRemovesTheSocket) {
  Start();
  // Kept open across the stop, so the test also shows that serve does not wait for open
  // connections.
  Fd idle = connectWhenListening(path_);
  ASSERT_TRUE(idle.Ok());
  cancel_.Cancel();
  ASSERT_EQ(result_.wait_for(kWait), std::future_status::ready);
  EXPECT_THAT(result_.get(), IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_FALSE(dial(path_).Ok());
}

TEST_F(ServeTest, RemovesWhateverStandsAtThePath) {
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "file" : "empty directory");
    if (kind == 0) {
      ::close(::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    } else {
      // Possible only because the first round's server removed its socket file before get()
      // returned.
      fs::create_directory(path_);
    }
    // A cancelled context stays cancelled, so each round needs a new source.
    cancel_ = base::WithCancel(base::Context{});
    Start();
    ASSERT_TRUE(connectWhenListening(path_).Ok());
    cancel_.Cancel();
    ASSERT_EQ(result_.wait_for(kWait), std::future_status::ready);
    EXPECT_THAT(result_.get(), IsOk());
  }
}

TEST_F(ServeTest, ListenFailureNamesThePathAndLeavesNothing) {
  struct Case {
    std::string name;
    std::string path;
    std::string prefix;
  };
  // The child x makes the directory non-empty, so rmdir cannot clear the path and bind fails on
  // it.
  fs::create_directories(dir_ + "/full/x");
  const Case cases[] = {
      {"missing directory", dir_ + "/nodir/s.sock",
       "listen " + dir_ + "/nodir/s.sock: bind: no such file or directory"},
      {"non-empty directory", dir_ + "/full", "listen " + dir_ + "/full: bind: "},
      {"too long", dir_ + "/" + std::string(200, 'a'),
       "listen " + dir_ + "/" + std::string(200, 'a') + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly on the test's thread: each of these paths fails before the accept loop, so
    // the call returns by itself.
    auto st = serve(cancel_.context(), c.path, std::make_shared<const ipc::Dispatcher>(d_));
    ASSERT_FALSE(st.has_value());
    // Searching backwards from position 0 can match only at the start, so 0 means the text begins
    // with the prefix.
    EXPECT_EQ(st.error().text.rfind(c.prefix, 0), 0u) << st.error().text;
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "/full/x"));
}

// Running out of descriptors is an episode that passes when connections end: the server keeps
// the connection it could not take waiting, retries, and serves it once a descriptor is free.
TEST_F(ServeTest, OutOfDescriptorsTheServerWaitsAndServesTheConnectionAfterwards) {
  Start();
  Fd first = connectWhenListening(path_);
  ASSERT_TRUE(first.Ok());
  ASSERT_THAT(ipc::WriteFrame(first.Get(), req("1", "echo")), IsOk());
  ASSERT_TRUE(testing::Readable(first.Get(), kWait));  // its loop is up and serving
  ASSERT_TRUE(ipc::ReadFrame(first.Get()).has_value());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  // The client's socket takes the last descriptor below the limit, so the next accept fails.
  Fd second(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(second.Ok());
  rlimit low = old;
  // The limit is one more than the highest usable number. If second is 12, the limit is 13, and as
  // a new socket takes the lowest free number, 0 to 12 are all in use and accept has none left.
  low.rlim_cur = static_cast<rlim_t>(second.Get() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // Succeeds without an accept, because the kernel queues the connection in the listener's
  // backlog. The result and errno are only saved here: a fatal check now would leave the test with
  // the limit still lowered.
  const int rc = ::connect(second.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  // Long enough for several failed retries: waits of 5, 10, 20, 40 and 80 ms put them at about 5,
  // 15, 35, 75 and 155 ms. A timeout is the wanted result, as it means serve is still running.
  const auto stopped = result_.wait_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0) << std::strerror(err);
  ASSERT_EQ(stopped, std::future_status::timeout) << "an accept failure ended the server";
  ASSERT_THAT(ipc::WriteFrame(second.Get(), req("2", "echo")), IsOk());
  ASSERT_TRUE(testing::Readable(second.Get(), kWait));
  auto got = ipc::ReadFrame(second.Get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ReqID, "2");
  EXPECT_TRUE(fs::exists(fs::symlink_status(path_)));
}

TEST(AcceptBackoff, GrowsWhileAcceptFailsAndEndsWithTheEpisode) {
  EXPECT_TRUE(AcceptBackoff::Passing(EMFILE));
  EXPECT_TRUE(AcceptBackoff::Passing(ENFILE));
  EXPECT_TRUE(AcceptBackoff::Passing(ENOBUFS));
  EXPECT_TRUE(AcceptBackoff::Passing(ENOMEM));
  EXPECT_FALSE(AcceptBackoff::Passing(EBADF));
  EXPECT_FALSE(AcceptBackoff::Passing(EINVAL));

  AcceptBackoff b;
  EXPECT_EQ(b.WaitMs(), -1);
  EXPECT_TRUE(b.Failed());  // the first failure starts an episode: the one log line
  std::vector<int> waits{b.WaitMs()};
  // From 5 the waits double to 640 after seven failures; the eighth would give 1280 and is cut to
  // 1000, so the rest of the 12 stay at the cap.
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(b.Failed());
    waits.push_back(b.WaitMs());
  }
  EXPECT_EQ(waits.front(), 5);
  EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end()));
  EXPECT_EQ(waits.back(), 1000);
  EXPECT_TRUE(b.Succeeded());
  EXPECT_EQ(b.WaitMs(), -1);
  EXPECT_FALSE(b.Succeeded());
  EXPECT_TRUE(b.Failed());  // a new episode is logged again
}

TEST(RaiseOpenFileLimit, TheSoftLimitReachesTheHardOne) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The soft limit set below is 32, which has to lie under the hard limit for the raise to show.
  if (old.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = old;
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
}

// Connections are dealt to the loops in turn, one loop per usable core. On a single core both
// share a loop, so the test then also requires that a waiting handler does not hold up its loop.
TEST_F(ServeTest, AConnectionWaitingOnItsHandlerDoesNotDelayAnother) {
  Start();
  Fd a = connectWhenListening(path_);
  Fd b = dial(path_);
  ASSERT_TRUE(a.Ok());
  ASSERT_TRUE(b.Ok());
  ASSERT_THAT(ipc::WriteFrame(a.Get(), req("1", "block")), IsOk());
  {
    // The scope must end before Open below, which locks the same mutex.
    std::unique_lock l(gate_->mu);
    ASSERT_TRUE(gate_->cv.wait_for(l, kWait, [&] { return gate_->entered; }));
  }
  ASSERT_THAT(ipc::WriteFrame(b.Get(), req("2", "echo")), IsOk());
  ASSERT_TRUE(testing::Readable(b.Get(), kWait));
  auto got = ipc::ReadFrame(b.Get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ReqID, "2");
  EXPECT_EQ(got->Payload, R"({"ok":true})");
  // The gate is still closed, so a must have no answer yet; this shows that b was served during
  // the wait and not after it.
  EXPECT_FALSE(testing::Readable(a.Get(), 0ms));
  gate_->Open();
  ASSERT_TRUE(testing::Readable(a.Get(), kWait));
  auto first = ipc::ReadFrame(a.Get());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ReqID, "1");
}

TEST_F(ServeTest, ConnectionsOutliveTheCallersDispatcher) {
  auto local = std::make_shared<ipc::Dispatcher>(ipc::NewDispatcher());
  local->Register("echo", [](const base::Context&, const ipc::Envelope&) {
    return ipc::Answer{"2", std::nullopt};
  });
  Start(local);
  Fd a = connectWhenListening(path_);
  ASSERT_TRUE(a.Ok());
  local.reset();  // the caller's reference goes; the server's share keeps the table alive
  // Sent after the reset, so the method is looked up when the caller no longer holds the table.
  ASSERT_THAT(ipc::WriteFrame(a.Get(), req("1", "echo")), IsOk());
  ASSERT_TRUE(testing::Readable(a.Get(), kWait));
  auto got = ipc::ReadFrame(a.Get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Payload, "2");
}

TEST_F(ServeTest, OnlyTheOwnerMayConnectWhateverTheUmask) {
  // With no umask bits bind would create the file open to everyone, so the 0600 found below can
  // come only from serve's own chmod. That happens before listen, so a successful connection means
  // the mode is already set.
  const mode_t old = ::umask(0);
  Start();
  Fd fd = connectWhenListening(path_);
  ::umask(old);
  ASSERT_TRUE(fd.Ok());
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tellwyn::host
